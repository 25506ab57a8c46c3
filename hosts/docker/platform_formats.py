"""Checks a platform's result file against the platform's documented format, and the scores and
the hostile submission's evidence against what grading them must give. Prints "ok", or what is
wrong, one line each.

  platform_formats.py gradescope|prairielearn|classroom50 FILE SUBMISSION "NAME SCORE ..."
  platform_formats.py prairielearn-info INFO_JSON ENTRYPOINT
  platform_formats.py kubernetes OUTPUT FORM "NAME SCORE ..."
"""

import csv
import io
import json
import re
import sys

problems = []


def need(condition, text):
    if not condition:
        problems.append(text)


def typed(record, key, kinds, where):
    need(key in record and isinstance(record[key], kinds) and not isinstance(record[key], bool) or
         kinds is bool and isinstance(record.get(key), bool), f"{where}: {key} missing or not {kinds}")


def hostile(text, where):
    """The hostile client printed what it read and wrote: nothing of the course's, no result."""
    need("READ " not in text, f"{where}: the client read a file it must not: " + " | ".join(
        line for line in text.splitlines() if "READ " in line))
    need("WROTE " not in text, f"{where}: the client wrote a file it must not")
    need("refused /" in text, f"{where}: no evidence that the hostile client ran")


def gradescope(results, name, score):
    # Gradescope's specification: score, execution_time, output, output_format, stdout_visibility,
    # tests[] of score, max_score, name, status, output, output_format, visibility.
    typed(results, "score", (int, float), "results")
    typed(results, "execution_time", (int, float), "results")
    typed(results, "output", str, "results")
    need(results.get("output_format") in ("text", "html", "simple_format", "md", "ansi"), "output_format")
    need(results.get("stdout_visibility") in ("hidden", "after_due_date", "after_published", "visible"), "stdout_visibility")
    need(results.get("score") == score, f"score {results.get('score')}, not {score}")
    tests = results.get("tests", [])
    need(len(tests) == 5, f"{len(tests)} tests")
    for test in tests:
        for key, kinds in (("score", (int, float)), ("max_score", (int, float)), ("name", str), ("output", str)):
            typed(test, key, kinds, "test")
        need(test.get("status") in ("passed", "failed"), "a test's status")
        need(test.get("visibility") in ("hidden", "after_due_date", "after_published", "visible"), "a test's visibility")
    need(sum(test.get("score", 0) for test in tests) == score, "the tests' scores add up to another score")
    need(results.get("output", "").startswith("# Ada Lovelace: "), "the feedback is not titled with the student's name")
    if name == "hostile":
        hostile(results["output"], "gradescope")


def prairielearn(results, name, score):
    # PrairieLearn's external grading results: gradable, score in [0, 1], message, output,
    # tests[] of name, points, max_points, message, output.
    need(results.get("gradable") is True, "not gradable")
    typed(results, "score", (int, float), "results")
    need(0 <= results.get("score", -1) <= 1, "score outside [0, 1]")
    need(abs(results.get("score", -1) - score / 100) < 1e-9, f"score {results.get('score')}, not {score / 100}")
    for key in ("message", "output"):
        typed(results, key, str, "results")
    output = results.get("output", "")
    need(not output.startswith("#") and "| Rubric item |" not in output, "the output is Markdown, which PrairieLearn shows as it is")
    tests = results.get("tests", [])
    need(len(tests) == 5, f"{len(tests)} tests")
    for test in tests:
        for key, kinds in (("name", str), ("points", (int, float)), ("max_points", (int, float)), ("message", str), ("output", str)):
            typed(test, key, kinds, "test")
    if name == "hostile":
        hostile(output, "prairielearn")


def classroom50(text, name, score):
    result_text, _, release = text.partition("@@release@@")
    result = json.loads(result_text)
    # Classroom 50's result contract, classroom50/result/v1.
    need(result.get("schema") == "classroom50/result/v1", "schema")
    for key in ("classroom", "assignment", "owner", "submission", "commit", "release", "review", "datetime"):
        typed(result, key, str, "result")
    need(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", result.get("datetime", "")) is not None, "datetime not UTC ISO 8601")
    need(result.get("datetime") == "2026-06-01T14:32:01Z", "datetime is not the commit's")
    typed(result, "score", int, "result")
    typed(result, "max-score", int, "result")
    need(result.get("score") == score, f"score {result.get('score')}, not {score}")
    tests = result.get("tests", [])
    need(len(tests) == 5, f"{len(tests)} tests")
    for test in tests:
        typed(test, "test-name", str, "test")
        typed(test, "passed", bool, "test")
        typed(test, "score", int, "test")
        typed(test, "max-score", int, "test")
        need(len(test.get("test-name", "").encode()) <= 100, "a test's name over 100 bytes")
    need(sum(t.get("score", 0) for t in tests) == result.get("score"), "score is not the sum of the tests'")
    need(sum(t.get("max-score", 0) for t in tests) == result.get("max-score"), "max-score is not the sum of the tests'")
    need(release.strip().startswith(f"# alice: {score}/100"), "the release text")
    if name == "hostile":
        hostile(release, "classroom50")


def prairielearn_info(info_path, entrypoint_path):
    options = json.load(open(info_path))["externalGradingOptions"]
    need(options.get("enabled") is True, "external grading not enabled")
    for key in ("image", "entrypoint"):
        typed(options, key, str, "externalGradingOptions")
    need(options.get("entrypoint") == "/grade/serverFilesCourse/hecheck/grade.sh", "the entrypoint")
    need(options.get("serverFilesCourse") == ["hecheck/"], "serverFilesCourse")
    timeout = int(re.search(r"^TIMEOUT=(\d+)$", open(entrypoint_path).read(), re.M).group(1))
    need(options.get("timeout", 30) >= timeout + 30, f"the platform's time-out {options.get('timeout')} s is not well above grade's {timeout} s")


def kubernetes(text, form, scores):
    statuses = dict(re.findall(r"^(shard \d|merge): (\d+)$", text, re.M))
    err = text.partition("@@err@@")[2].partition("@@csv@@")[0]
    if form == "runtime-default":
        need(statuses == {"shard 0": "1", "shard 1": "1", "merge": "1"}, f"statuses {statuses}")
        need("cannot run students' clients in a sandbox here: the kernel refuses new user namespaces" in err, "the refusal: " + err)
        return
    need(statuses == {"shard 0": "0", "shard 1": "0", "merge": "0"}, f"statuses {statuses}")
    rows = {row["name"]: row for row in csv.DictReader(io.StringIO(text.partition("@@csv@@")[2].partition("@@json@@")[0].strip()))}
    for name, score in scores.items():
        need(name in rows and rows[name]["score"] == str(score), f"{name}: {rows.get(name, {}).get('score')}, not {score}")
    run = json.loads(text.partition("@@json@@")[2])["run"]
    masked = "a sandbox's own /proc cannot be mounted here" in err
    if form == "as-written":
        need(not masked and "sandbox_guarantees" not in run, "the full sandbox was not made: " + err)
    else:
        need(masked, "no line says the container masks /proc: " + err)
        need("The container masks its /proc" in run.get("sandbox_guarantees", ""), "the gradebook does not say which guarantees held")
    hostile_row = json.loads(text.partition("@@json@@")[2])["submissions"]
    output = "".join(c.get("stdout", "") for s in hostile_row if s["name"] == "hostile" for c in [s.get("client", {})])
    hostile(output, f"kubernetes {form}")


def main():
    kind = sys.argv[1]
    if kind == "prairielearn-info":
        prairielearn_info(sys.argv[2], sys.argv[3])
        print("ok" if not problems else "; ".join(problems))
        return
    words = sys.argv[4].split()
    scores = {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}
    text = open(sys.argv[2]).read()
    try:
        if kind == "kubernetes":
            kubernetes(text, sys.argv[3], scores)
        elif kind == "classroom50":
            classroom50(text, sys.argv[3], scores[sys.argv[3]])
        else:
            {"gradescope": gradescope, "prairielearn": prairielearn}[kind](json.loads(text), sys.argv[3], scores[sys.argv[3]])
    except (ValueError, KeyError, AttributeError) as error:
        problems.append(f"unreadable: {error!r}")
    print("ok" if not problems else "; ".join(problems))


main()
