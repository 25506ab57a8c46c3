#!/usr/bin/env bash
# The question's external grading entrypoint: PrairieLearn's grader runs it, as root, in the image
# of Dockerfile, with the student's files in /grade/student; hecheck-grade writes
# /grade/results/results.json (the score in [0, 1], the feedback as plain text, one test per
# rubric item) and exits 0 whatever the score. A folder that gives no way to start the client, or
# a grading that failed, is "not gradable": it costs the student no attempt. hecheck-grade makes
# /grade root's alone before a client runs, so that no client reads /grade/serverFilesCourse,
# /grade/tests or the results.
#
# Files uploaded through the browser lose their execute bit, so COMMAND starts the client.
COMMAND='python3 client.py'
# Each client's time, in seconds: info.json's timeout must stay well above it.
TIMEOUT=30
exec hecheck-grade --platform prairielearn --command "$COMMAND" --timeout "$TIMEOUT"
