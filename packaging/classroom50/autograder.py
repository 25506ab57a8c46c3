"""hecheck's autograder for Classroom 50.

Copy this file and hecheck's portable archive (hecheck-*.tar.xz, made by scripts/package) to
CLASSROOM/autograders/ASSIGNMENT/ of the course's configuration repository. The runner starts it
once per submission with the student's checkout as the working folder and the submission named
in its variables (CLASSROOM, ASSIGNMENT, USERNAME, SUBMISSION_TAG, COMMIT_URL, RELEASE_URL,
REVIEW_URL). hecheck-grade grades the checkout, each of the five rubric items one test of 20
points, and writes ./result.json ("classroom50/result/v1") and ./release-body.md, the feedback
the student reads on the submission's release. The exit status is hecheck-grade's: 0 whenever
the submission was graded, whatever its score; 3 when grading itself failed, which the runner
reports as an error of the grading side.
"""

import os
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

# A checkout starts its client by an executable file named run in it; one without uses COMMAND.
COMMAND = "python3 client.py"
# Each client's time, in seconds.
TIMEOUT = 30

HERE = Path(__file__).resolve().parent


def unpacked_grade() -> Path:
    """hecheck-grade from the archive beside this file, unpacked into a folder of its own."""
    archives = sorted(HERE.glob("hecheck-*.tar.xz"))
    if not archives:
        sys.exit(f"autograder.py: no hecheck-*.tar.xz beside {HERE}: copy hecheck's portable archive there")
    folder = Path(tempfile.mkdtemp(prefix="hecheck-"))
    with tarfile.open(archives[-1]) as archive:
        if hasattr(tarfile, "data_filter"):
            archive.extractall(folder, filter="data")
        else:
            archive.extractall(folder)
    found = sorted(folder.glob("**/bin/hecheck-grade"))
    if not found:
        sys.exit(f"autograder.py: {archives[-1].name} holds no bin/hecheck-grade")
    return found[0]


def allow_user_namespaces() -> None:
    """Ubuntu's runners let only programs with an AppArmor profile of their own make user
    namespaces; the sandbox (bubblewrap) needs them, and the runner may use sudo."""
    setting = Path("/proc/sys/kernel/apparmor_restrict_unprivileged_userns")
    if setting.exists() and setting.read_text().strip() != "0":
        subprocess.run(["sudo", "-n", "sysctl", "-q", "-w", "kernel.apparmor_restrict_unprivileged_userns=0"], check=False)


def committed_at() -> str:
    """The graded commit's time, in UTC: the submission's own time, the same on a regrade."""
    shown = subprocess.run(["git", "log", "-1", "--format=%cd", "--date=format-local:%Y-%m-%dT%H:%M:%SZ"],
                           capture_output=True, text=True, env={**os.environ, "TZ": "UTC0"}, check=False)
    return shown.stdout.strip() if shown.returncode == 0 else ""


def main() -> int:
    grade = unpacked_grade()
    allow_user_namespaces()
    environment = {**os.environ, "COMMIT_DATETIME": os.environ.get("COMMIT_DATETIME") or committed_at()}
    ran = subprocess.run([str(grade), "--platform", "classroom50", "--command", COMMAND, "--timeout", str(TIMEOUT)],
                         env=environment, check=False)
    return ran.returncode


if __name__ == "__main__":
    sys.exit(main())
