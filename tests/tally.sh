# The count of a test script's checks, for the scripts that source it:
#   one ok WHAT, one failed WHAT   prints "ok: WHAT" or "FAILED: WHAT" and counts it
#   tally                          prints "N passed, N failed"; fails when any check failed
passed=0
failed=0
one() {
  if [ "$1" = ok ]; then
    echo "ok: $2"
    passed=$((passed + 1))
  else
    echo "FAILED: $2"
    failed=$((failed + 1))
  fi
}
tally() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
