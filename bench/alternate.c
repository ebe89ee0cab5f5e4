// Times whole commands in alternation: round after round, each command once, starting
// with a different one each round, so that a machine whose speed drifts between blocks of
// runs weighs on every command alike. Prints one JSON object: each command's name and the
// wall time of each of its runs in milliseconds, by round.
//   alternate ROUNDS WARMUP NAME COMMAND [NAME COMMAND ...]
// A command is split into words as a shell would (quotes honoured, variables expanded,
// command substitution refused) and run without a shell, its output thrown away.
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wordexp.h>

extern char** environ;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double run(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  double start = now_ms();
  if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) {
    fprintf(stderr, "alternate: cannot run %s\n", argv[0]);
    exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  double took = now_ms() - start;
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    fprintf(stderr, "usage: alternate ROUNDS WARMUP NAME COMMAND [NAME COMMAND ...]\n");
    return 2;
  }
  int rounds = atoi(argv[1]), warmup = atoi(argv[2]), n = (argc - 3) / 2;
  wordexp_t* words = calloc((size_t)n, sizeof *words);
  double* times = calloc((size_t)(n * rounds), sizeof *times);
  for (int i = 0; i < n; i++) {
    if (wordexp(argv[4 + 2 * i], &words[i], WRDE_NOCMD | WRDE_UNDEF) != 0) {
      fprintf(stderr, "alternate: cannot split %s\n", argv[4 + 2 * i]);
      return 2;
    }
  }
  for (int w = 0; w < warmup; w++)
    for (int i = 0; i < n; i++) run(words[i].we_wordv);
  for (int r = 0; r < rounds; r++)
    for (int k = 0; k < n; k++) {
      int i = (r + k) % n;
      times[i * rounds + r] = run(words[i].we_wordv);
    }
  printf("{\"commands\":[");
  for (int i = 0; i < n; i++) {
    printf("%s{\"name\":\"", i ? "," : "");
    for (const char* c = argv[3 + 2 * i]; *c; c++) printf(*c == '"' || *c == '\\' ? "\\%c" : "%c", *c);
    printf("\",\"ms\":[");
    for (int r = 0; r < rounds; r++) printf("%s%.4f", r ? "," : "", times[i * rounds + r]);
    printf("]}");
  }
  printf("]}\n");
  return 0;
}
