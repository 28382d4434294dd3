#!/usr/bin/env bash
# Ctrl-C in a real interactive R, typed into a terminal that tmux provides.
#
# Each scenario starts its own R (`R --no-save --quiet`) in a detached tmux
# session of fixed size, types R code the way a user would, presses C-c and
# reads the screen back with capture-pane. Every wait is bounded, so a
# request that never returns fails its check instead of holding the run.
#
# Needs the package installed into build/Rlib (`make install`); RLIB and
# TARNVEL_TEST_PYTHON override the library and the interpreter. Ends with
# one line "N passed, N failed" and exits non-zero when any check failed.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rlib=${RLIB:-$root/build/Rlib}
python=${TARNVEL_TEST_PYTHON:-/usr/bin/python3}
R=${R:-R}

# tmux needs a terminal type even for detached sessions; CI may set none.
export TERM=xterm

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok   - $1"; }
fail() {
  failed=$((failed + 1))
  echo "FAIL - $1"
  shift
  for text in "$@"; do printf '%s\n' "$text" | sed 's/^/       /'; done
}

# Scenarios whose R had to be started twice (start_r): shown in the summary,
# so a start that keeps needing its second try is seen.
retried=""
summary() {
  if [ -n "$retried" ]; then echo "Retried (flaky):$retried"; else echo "Retried: none"; fi
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnvel-interactive.XXXXXX")
# A private tmux server whose socket lives in the work directory: nothing
# here touches the user's own sessions, and nothing is left behind.
tmx() { tmux -S "$work/tmux.sock" -f /dev/null "$@"; }
session=""

# Ends the scenario's R and every child it left, by process id: a child
# that sits in user code (its own process group, no terminal signal) would
# otherwise outlive the session.
end_session() {
  [ -n "$session" ] || return 0
  local rpid children
  rpid=$(tmx list-panes -t "$session" -F '#{pane_pid}' 2>/dev/null | head -n 1)
  if [ -n "$rpid" ]; then
    children=$(pgrep -P "$rpid" 2>/dev/null || true)
    for pid in $children; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  tmx kill-session -t "$session" 2>/dev/null || true
  session=""
}

cleanup() {
  end_session
  tmx kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

for tool in tmux pgrep; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    fail "$tool is available" "install it (tools/setup.sh does)"
    summary
    exit 1
  fi
done
if [ ! -f "$rlib/Tarnvel/DESCRIPTION" ]; then
  fail "the package is installed in $rlib" "run make install first"
  summary
  exit 1
fi

# R loads the package from a private copy, taken under the install lock, so
# a reinstall started meanwhile cannot pull the library away mid-run.
mkdir -p "$work/lib"
if command -v flock >/dev/null 2>&1 && [ -d "$root/build" ]; then
  flock "$root/build/install.lock" cp -R "$rlib/Tarnvel" "$work/lib/"
else
  cp -R "$rlib/Tarnvel" "$work/lib/"
fi
# An empty user profile keeps the prompt at R's own "> ".
: >"$work/Rprofile"

screen() { tmx capture-pane -p -J -t "$session" 2>/dev/null; }

# True when the last non-blank line on the screen is R's prompt.
at_prompt() {
  screen | sed 's/[[:space:]]*$//' | awk 'NF { last = $0 } END { exit !(last == ">") }'
}

# Waits up to $1 seconds for `at_prompt`, and for the screen to match the
# extended regular expression $2 when one is given.
wait_for() {
  local seconds=$1 pattern=${2:-} deadline
  deadline=$(($(date +%s%N) + seconds * 1000000000))
  while [ "$(date +%s%N)" -lt "$deadline" ]; do
    if at_prompt && { [ -z "$pattern" ] || screen | grep -Eq -- "$pattern"; }; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to $1 seconds for the screen to match the extended regular
# expression $2, whether or not R's prompt is back.
wait_screen() {
  local seconds=$1 pattern=$2 deadline
  deadline=$(($(date +%s%N) + seconds * 1000000000))
  while [ "$(date +%s%N)" -lt "$deadline" ]; do
    if screen | grep -Eq -- "$pattern"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Empties the screen and the scrollback, so what follows is read alone.
clear_screen() {
  tmx send-keys -t "$session" -R
  tmx clear-history -t "$session"
}

# Types one line of R code (literally, no key names) and presses Enter.
type_line() {
  tmx send-keys -t "$session" -l -- "$1"
  tmx send-keys -t "$session" Enter
}

# Runs one line of R that prints "<< ... >>" and checks that line: the
# printed form has no quotes or commas, so the echoed input never matches.
expect_line() {
  local name=$1 code=$2 want=$3
  clear_screen
  type_line "$code"
  if wait_for 15 "^<< $want >>\$"; then
    pass "$name"
  else
    fail "$name" "expected the line: << $want >>" "screen:" "$(screen | grep -v '^[[:space:]]*$')"
  fi
}

# Starts a fresh interactive R with the package loaded and the test
# interpreter as default. Starting R inside tmux is the harness, not what is
# tested, so a start that does not show its prompt in time is tried once
# more (with the first screen shown) before it counts as a failure.
start_r_once() {
  session="s$1"
  tmx new-session -d -s "$session" -x 220 -y 50 -c "$root" \
    env R_LIBS="$work/lib" R_PROFILE_USER="$work/Rprofile" \
    "$R" --no-save --no-restore --quiet
  if ! wait_for 30; then
    start_problem="R starts in tmux ($1)"
    return 1
  fi
  clear_screen
  type_line "library(Tarnvel); py_set_default_exec(\"$python\"); cat(\"<<\", \"loaded\", \">>\\n\")"
  if ! wait_for 30 '^<< loaded >>$'; then
    start_problem="the package loads in an interactive R ($1)"
    return 1
  fi
}

start_r() {
  start_problem=""
  start_r_once "$1" && return 0
  retried="$retried $1"
  echo "# retrying: $start_problem; screen was:"
  screen | sed 's/^/#   /'
  end_session
  start_r_once "$1" && return 0
  fail "$start_problem" "screen:" "$(screen)"
  return 1
}

# Presses C-c once the screen shows the line `<< started >>`, which the
# request's Python code prints when it runs, and checks that R's prompt
# comes back with `pattern` on screen. The limits only guard against a
# hang. Prints the time it took.
interrupt_and_expect() {
  local name=$1 pattern=$2 start elapsed
  if ! wait_screen 30 '^<< started >>$'; then
    fail "$name" "the request's code did not start" "screen:" "$(screen)"
    return 1
  fi
  if at_prompt; then
    fail "$name" "the request had already ended before C-c" "screen:" "$(screen)"
    return 1
  fi
  start=$(date +%s%N)
  tmx send-keys -t "$session" C-c
  if wait_for 30 "$pattern"; then
    elapsed=$((($(date +%s%N) - start) / 1000000))
    pass "$name (prompt back after ${elapsed} ms)"
  else
    fail "$name" "no prompt with /$pattern/ within 30 s of C-c" "screen:" "$(screen)"
    return 1
  fi
}

# Python code that says when it has started, then runs until interrupted.
loop='py_exec_code("import time\nprint(\"<< started >>\")\nwhile True: time.sleep(0.1)")'
# The same, but it swallows KeyboardInterrupt: it prints << caught >> for
# each, and << still running >> once five of its own sleeps have passed
# after the last one.
stubborn='py_exec_code("import time\nprint(\"<< started >>\")\nn = -1\nwhile True:\n try:\n  time.sleep(0.1)\n  n = n + 1 if n >= 0 else n\n  if n == 5: print(\"<< still running >>\")\n except KeyboardInterrupt:\n  print(\"<< caught >>\")\n  n = 0")'
remember_pid='py_exec_code("import os\npid = os.getpid()"); pid0 <- py_get_var("pid")'

echo "# C-c while a request runs: KeyboardInterrupt, and the instance goes on"
if start_r first; then
  clear_screen
  type_line "$remember_pid; py_exec_code(\"v = 'other alive'\", instance = \"other\")"
  wait_for 15 || fail "two instances start" "$(screen)"
  clear_screen
  type_line "$loop"
  if interrupt_and_expect "C-c ends a running request with KeyboardInterrupt" \
      'KeyboardInterrupt'; then
    expect_line "the interrupted instance answers the next request, same process" \
      'py_exec_code("x = 41 + 1"); cat("<<", py_get_var("x"), identical(py_get_var("pid"), pid0), ">>\n")' \
      '42 TRUE'
    expect_line "another instance is not disturbed" \
      'cat("<<", py_get_var("v", instance = "other"), ">>\n")' 'other alive'
  fi
fi
end_session

echo "# The R call ends with a tarnvel_error carrying the traceback"
if start_r condition; then
  clear_screen
  # shellcheck disable=SC2016 # $text is R's, not the shell's
  type_line 'r <- tryCatch({ py_exec_code("import time\nprint(\"<< started >>\")\nwhile True: time.sleep(0.1)"); "no error" }, interrupt = function(i) "an R interrupt", tarnvel_error = function(e) paste(class(e)[1], grepl("Traceback", e$text), grepl("KeyboardInterrupt", e$text))); cat("<<", r, ">>\n")'
  if interrupt_and_expect "C-c inside tryCatch reaches a tarnvel_error handler" \
      '^<< tarnvel_python_error TRUE TRUE >>$'; then
    expect_line "the instance goes on after the caught interrupt" \
      'py_exec_code("x = 41 + 1"); cat("<<", py_get_var("x"), ">>\n")' '42'
  fi
fi
end_session

echo "# C-c twice on user code that swallows KeyboardInterrupt"
if start_r stubborn; then
  clear_screen
  type_line "$remember_pid"
  wait_for 15 || fail "the instance starts" "$(screen)"
  clear_screen
  type_line "$stubborn"
  # The first press counts once the code has caught its KeyboardInterrupt;
  # the request still runs when the code goes on after it and R's prompt
  # has not come back.
  if ! wait_screen 30 '^<< started >>$'; then
    fail "one C-c leaves code that catches KeyboardInterrupt running" \
      "the request's code did not start" "screen:" "$(screen)"
  elif tmx send-keys -t "$session" C-c &&
      ! wait_screen 30 '^<< caught >>$'; then
    fail "one C-c leaves code that catches KeyboardInterrupt running" \
      "the code saw no KeyboardInterrupt" "screen:" "$(screen)"
  elif ! wait_screen 30 '^<< still running >>$' || at_prompt ||
      screen | grep -q 'Interrupted:'; then
    fail "one C-c leaves code that catches KeyboardInterrupt running" "screen:" "$(screen)"
  else
    pass "one C-c leaves code that catches KeyboardInterrupt running"
    if interrupt_and_expect "a second C-c ends the request with the termination text" \
        'Interrupted: the python process did not stop and was terminated'; then
      expect_line "the terminated child has been reaped" \
        'cat("<<", file.exists(file.path("/proc", pid0)), ">>\n")' 'FALSE'
      expect_line "later requests on that instance fail with Read error" \
        'cat("<<", tryCatch(py_get_var("pid"), error = function(e) e$text), "/", tryCatch(py_exec_code("y = 1"), error = function(e) e$text), ">>\n")' \
        'Read error / Read error'
      expect_line "after py_close() a new child serves requests" \
        'py_close(); py_exec_code("x = 41 + 1"); cat("<<", py_get_var("x"), ">>\n")' '42'
    fi
  fi
fi
end_session

echo "# C-c twice on a child stopped (SIGSTOP) in the middle of its reply"
if start_r stopped; then
  clear_screen
  type_line "$remember_pid"
  wait_for 15 || fail "the instance starts" "$(screen)"
  clear_screen
  # The user code writes the start of an error reply on the result channel
  # itself (its number is the last argument) and stops its own process:
  # the request then waits for the rest of a payload that never comes.
  # shellcheck disable=SC2016
  type_line 'py_exec_code("import os, signal, sys\nfd = int(sys.orig_argv[-1], 16)\nprint(\"<< started >>\", flush=True)\nos.write(fd, b\"1,100\\nhalf\")\nos.kill(os.getpid(), signal.SIGSTOP)")'
  if ! wait_screen 30 '^<< started >>$'; then
    fail "two C-c end a child stopped mid-reply" "the request's code did not start" "screen:" "$(screen)"
  elif at_prompt; then
    fail "two C-c end a child stopped mid-reply" "the request had already ended" "screen:" "$(screen)"
  else
    # The first press reaches the stopped child as a SIGINT it cannot act
    # on; the module looks for presses every 100 ms, so the second comes
    # well after the first was taken.
    tmx send-keys -t "$session" C-c
    sleep 1
    if at_prompt; then
      fail "one C-c leaves the stopped child's request waiting" "screen:" "$(screen)"
    else
      pass "one C-c leaves the stopped child's request waiting"
    fi
    tmx send-keys -t "$session" C-c
    if wait_for 30 'Interrupted: the python process did not stop and was terminated'; then
      pass "two C-c end a child stopped mid-reply and R's prompt returns"
      expect_line "the stopped child has been ended and reaped" \
        'cat("<<", file.exists(file.path("/proc", pid0)), ">>\n")' 'FALSE'
      expect_line "later requests on that instance fail with Read error" \
        'cat("<<", tryCatch(py_exec_code("y = 1"), error = function(e) e$text), ">>\n")' \
        'Read error'
    else
      fail "two C-c end a child stopped mid-reply and R's prompt returns" "screen:" "$(screen)"
    fi
  fi
fi
end_session

echo "# C-c at the prompt, and long requests nobody interrupts"
if start_r idle; then
  clear_screen
  type_line "$remember_pid"
  wait_for 15 || fail "the instance starts" "$(screen)"
  # Each press at the prompt is taken when R shows a fresh prompt on the
  # emptied screen.
  for press in 1 2; do
    clear_screen
    tmx send-keys -t "$session" C-c
    wait_for 15 || fail "C-c $press at the prompt gives a fresh prompt" "screen:" "$(screen)"
  done
  expect_line "C-c at the prompt leaves the idle child running and in step" \
    'py_exec_code("x = 41 + 1"); cat("<<", py_get_var("x"), identical(py_get_var("pid"), pid0), ">>\n")' \
    '42 TRUE'
  expect_line "a request that waits through many polls completes normally" \
    'py_exec_code("import time\ntime.sleep(0.7)\ny = \"slept\""); cat("<<", py_get_var("y"), ">>\n")' 'slept'
fi
end_session

echo "# C-c while R code that Python called runs, and in a nested request"
if start_r nested; then
  clear_screen
  type_line "$remember_pid"
  wait_for 15 || fail "the instance starts" "$(screen)"
  clear_screen
  # shellcheck disable=SC2016 # the code is R's, not the shell's
  type_line 'spin <- function() { cat("<< started >>\n"); repeat Sys.sleep(0.1) }; res <- tryCatch(py_exec_code("r.spin()"), tarnvel_error = function(e) e$type); cat("<<", res, ">>\n")'
  # R's own interrupt stops the R code; Python sees KeyboardInterrupt, and
  # the request ends as an interrupted one.
  if interrupt_and_expect "C-c during R code called from Python ends the request with KeyboardInterrupt" \
      '<< KeyboardInterrupt >>$'; then
    expect_line "the instance answers the next request, same process" \
      'py_exec_code("x = 41 + 1"); cat("<<", py_get_var("x"), identical(py_get_var("pid"), pid0), ">>\n")' \
      '42 TRUE'
  fi
  clear_screen
  # shellcheck disable=SC2016
  type_line 'inner <- function() py_exec_code("import time\nprint(\"<< started >>\")\nwhile True: time.sleep(0.1)"); res <- tryCatch(py_exec_code("r.inner()"), tarnvel_error = function(e) e$type); cat("<<", res, ">>\n")'
  # The nested request is interrupted; its error is R's, which the outer
  # Python code sees as an RError.
  if interrupt_and_expect "C-c during a nested request reaches the outer Python code as an RError" \
      '<< tarnvel.RError >>$'; then
    expect_line "the instance answers after the nested interrupt" \
      'py_exec_code("x = 6 * 7"); cat("<<", py_get_var("x"), identical(py_get_var("pid"), pid0), ">>\n")' \
      '42 TRUE'
  fi
fi
end_session

# Output a child writes between requests shows at R's prompt, without a
# request to carry it: R's event loop relays it while it waits for input.
if start_r prompt; then
  clear_screen
  type_line 'py_exec_code("import threading\nthreading.Timer(1.0, lambda: print(\"<< from idle python >>\", flush=True)).start()")'
  # It lands after the prompt R has already drawn.
  if wait_screen 30 '<< from idle python >>$'; then
    pass "output written while R waits at its prompt shows at once"
  else
    fail "output written while R waits at its prompt shows at once" "screen:" "$(screen)"
  fi
  expect_line "the instance serves the next request after it" \
    'py_exec_code("z = 7"); cat("<<", py_get_var("z"), ">>\n")' '7'
fi
end_session

# Tasks: C-c during py_wait interrupts every child running an awaited task
# and leaves a task that is not awaited alone; a second C-c ends children
# that swallow the interrupt; a task's output shows at the prompt.
if start_r tasks; then
  clear_screen
  type_line 'invisible(py_start(c("a", "b", "c"))); cat("<<", "started all", ">>\n")'
  wait_for 30 '^<< started all >>$' || fail "three instances start" "$(screen)"
  clear_screen
  type_line 'ta <- py_exec_async("import time\nprint(\"<< started >>\", flush=True)\nwhile True: time.sleep(0.1)", instance = "a"); tb <- py_exec_async("import time\nwhile True: time.sleep(0.1)", instance = "b"); tc <- py_eval_async("__import__(\"time\").sleep(3) or \"c alive\"", instance = "c"); r <- py_wait(list(ta, tb), errors = "return"); cat("<<", vapply(r, function(e) e$type, ""), ">>\n")'
  if interrupt_and_expect "C-c during py_wait interrupts every awaited task" \
      '^<< KeyboardInterrupt KeyboardInterrupt >>$'; then
    expect_line "a task that was not awaited goes on" \
      'cat("<<", py_wait(tc), ">>\n")' 'c alive'
    expect_line "the interrupted instances answer the next request" \
      'cat("<<", py_eval("1 + 1", instance = "a"), py_eval("2 + 2", instance = "b"), ">>\n")' '2 4'
  fi
  clear_screen
  type_line 'sa <- py_exec_async("import time\nprint(\"<< started >>\", flush=True)\nwhile True:\n try:\n  time.sleep(0.1)\n except KeyboardInterrupt:\n  print(\"<< caught >>\", flush=True)", instance = "a"); sb <- py_exec_async("import time\nwhile True:\n try:\n  time.sleep(0.1)\n except KeyboardInterrupt:\n  pass", instance = "b"); r <- py_wait(list(sa, sb), errors = "return"); cat("<<", vapply(r, function(e) e$kind, ""), ">>\n")'
  if wait_screen 30 '^<< started >>$'; then
    tmx send-keys -t "$session" C-c
    if wait_screen 30 '^<< caught >>$'; then
      tmx send-keys -t "$session" C-c
      if wait_for 30 '^<< interrupted interrupted >>$'; then
        pass "a second C-c during py_wait ends the children that go on"
      else
        fail "a second C-c during py_wait ends the children that go on" "screen:" "$(screen)"
      fi
    else
      fail "the first C-c reaches the awaited task" "screen:" "$(screen)"
    fi
  else
    fail "the stubborn tasks start" "screen:" "$(screen)"
  fi
  clear_screen
  type_line 't <- py_exec_async("import time\ntime.sleep(1)\nprint(\"<< from a task >>\", flush=True)", instance = "c")'
  if wait_screen 30 '<< from a task >>$'; then
    pass "a running task's output shows at the prompt"
  else
    fail "a running task's output shows at the prompt" "screen:" "$(screen)"
  fi
  expect_line "the task's reply is read afterwards" \
    'cat("<<", is.null(py_wait(t)), ">>\n")' 'TRUE'
fi
end_session

summary
