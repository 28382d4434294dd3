/* Routines the R side of the benchmark loads with dyn.load; built with
 * R CMD SHLIB, not part of the package.
 *
 * bench_prepare / bench_ready_buffer: R's own floor. The buffer is filled
 * once per size; handing it back through a char** argument costs only what
 * R does with every string a .C call returns (measure it, build a CHARSXP,
 * copy it).
 *
 * bench_noop_request: a routine with py_exec_code's four arguments that
 * does nothing, for the cost of the .C call itself.
 *
 * bench_run: runs a program and hands back what it wrote on standard
 * output. It starts it with posix_spawnp like the module starts its child,
 * not with system(), whose fork of the R process would leave R's pages to
 * be copied on the next write and slow the R figures measured right after.
 *
 * bench_bare_start: the reference for the first request of an instance.
 * It starts `<python> -u <script> 0x<fd>` the way the module starts its
 * child (posix_spawnp, a pipe end inherited under its own number) and waits
 * for the one line the script writes. */
#define _GNU_SOURCE /* pipe2 */
#include <R.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static char *s_buffer = NULL;
static size_t s_capacity = 0;

void bench_prepare(int *size, int *ok) {
  size_t n = (size_t)size[0];
  ok[0] = 0;
  if (n + 1 > s_capacity) {
    char *grown = realloc(s_buffer, n + 1);
    if (grown == NULL)
      return;
    s_buffer = grown;
    s_capacity = n + 1;
  }
  memset(s_buffer, 'x', n);
  s_buffer[n] = 0;
  ok[0] = 1;
}

void bench_ready_buffer(char **value) { value[0] = s_buffer; }

void bench_noop_request(char **code, char **identifier, int *status,
                        char **message) {
  (void)code;
  (void)identifier;
  (void)message;
  status[0] = 0;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* seconds[0]: spawn to the line feed; -1 when anything failed. */
void bench_bare_start(char **python, char **script, double *seconds) {
  int in[2], res[2];
  seconds[0] = -1;
  double t0 = now();
  if (pipe2(in, O_CLOEXEC) != 0)
    return;
  if (pipe2(res, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  char handle[32];
  snprintf(handle, sizeof handle, "0x%016llX", (unsigned long long)res[1]);
  char *argv[] = {python[0], "-u", script[0], handle, NULL};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, res[1], res[1]);
  pid_t pid = -1;
  int spawned =
      posix_spawnp(&pid, python[0], &actions, NULL, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(res[1]);
  int good = spawned;
  for (;;) {
    char byte;
    if (!good || read(res[0], &byte, 1) != 1) {
      good = 0;
      break;
    }
    if (byte == '\n')
      break;
  }
  double t1 = now();
  close(in[1]);
  close(res[0]);
  if (spawned)
    waitpid(pid, NULL, 0);
  if (good)
    seconds[0] = t1 - t0;
}

/* bench_bare_starts: the reference for py_start of many instances. Starts
 * count[0] bare starts as bench_bare_start does, one after another, then
 * waits for every one's line; seconds[0] is the time from the first start
 * to the last line (-1 when one failed). */
void bench_bare_starts(char **python, char **script, int *count,
                       double *seconds) {
  enum { kMax = 256 };
  int n = count[0] < kMax ? count[0] : kMax;
  int in[kMax][2], res[kMax];
  pid_t pids[kMax];
  int started = 0, good = 1;
  seconds[0] = -1;
  double t0 = now();
  for (int i = 0; i < n && good; ++i) {
    int r[2];
    if (pipe2(in[i], O_CLOEXEC) != 0) {
      good = 0;
      break;
    }
    if (pipe2(r, O_CLOEXEC) != 0) {
      close(in[i][0]);
      close(in[i][1]);
      good = 0;
      break;
    }
    char handle[32];
    snprintf(handle, sizeof handle, "0x%016llX", (unsigned long long)r[1]);
    char *argv[] = {python[0], "-u", script[0], handle, NULL};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[i][0], 0);
    posix_spawn_file_actions_adddup2(&actions, r[1], r[1]);
    if (posix_spawnp(&pids[i], python[0], &actions, NULL, argv, environ) != 0)
      good = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[i][0]);
    close(r[1]);
    res[i] = r[0];
    if (!good) {
      close(in[i][1]);
      close(r[0]);
      break;
    }
    ++started;
  }
  /* Each line is a few bytes, written at once: one read gets it. */
  for (int i = 0; i < started; ++i) {
    char line[64];
    if (read(res[i], line, sizeof line) <= 0)
      good = 0;
  }
  double t1 = now();
  for (int i = 0; i < started; ++i) {
    close(in[i][1]);
    close(res[i]);
    waitpid(pids[i], NULL, 0);
  }
  if (good && started == n)
    seconds[0] = t1 - t0;
}

/* argv[0..count-1]: the program and its arguments. output[0]: its standard
 * output, up to 1 MiB; status[0]: its exit status, -1 when it could not be
 * run or did not exit normally. */
void bench_run(char **argv, int *count, char **output, int *status) {
  static char text[1 << 20];
  status[0] = -1;
  text[0] = 0;
  output[0] = text;
  int n = count[0];
  char **args = (char **)R_alloc((size_t)n + 1, sizeof(char *));
  for (int i = 0; i < n; ++i)
    args[i] = argv[i];
  args[n] = NULL;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, NULL, args, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  size_t used = 0;
  if (spawned) {
    ssize_t got;
    while (used + 1 < sizeof text &&
           (got = read(out[0], text + used, sizeof text - 1 - used)) > 0)
      used += (size_t)got;
  }
  text[used] = 0;
  close(out[0]);
  int wstatus = 0;
  if (spawned && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    status[0] = WEXITSTATUS(wstatus);
}

/* bench_memcpy: the floor of a large transfer, one warm memcpy of `bytes`
 * in this process. Both buffers are kept from call to call and written
 * before the first timing, so no page is fresh when it is timed. */
static char *s_from = NULL, *s_to = NULL;
static size_t s_copy_capacity = 0;

void bench_memcpy(double *bytes, double *seconds) {
  size_t n = (size_t)bytes[0];
  seconds[0] = -1;
  if (n > s_copy_capacity) {
    free(s_from);
    free(s_to);
    s_from = malloc(n);
    s_to = malloc(n);
    if (s_from == NULL || s_to == NULL) {
      free(s_from);
      free(s_to);
      s_from = s_to = NULL;
      s_copy_capacity = 0;
      return;
    }
    memset(s_from, 1, n);
    memset(s_to, 2, n);
    s_copy_capacity = n;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  memcpy(s_to, s_from, n);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  seconds[0] =
      (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
}
