/* The shortest complete host life, for a leak checker to watch:
 *
 *   memcheck_driver ARCHIVE [TEXT]
 *
 * sable_load on ARCHIVE, one sable_tts of TEXT (default "Hi."), free, one
 * sable_tts_stream of the same text, sable_unload, exit. Written in C against
 * the shared library, as a host links it. Exit status 0 when every call
 * succeeded, 1 otherwise. scripts/memcheck runs it under valgrind. */
#include "sable.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static int count_samples(const float *samples, int count, void *user_data) {
    (void)samples;
    *(long *)user_data += count;
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: memcheck_driver ARCHIVE [TEXT]\n");
        return 2;
    }
    const char *text = argc == 3 ? argv[2] : "Hi.";
    double t0 = now();
    if (sable_load(argv[1], NULL) != 0) {
        printf("sable_load failed\n");
        return 1;
    }
    double t1 = now();
    printf("sable_load: %.1f s\n", t1 - t0);
    fflush(stdout);
    int count = 0;
    float *samples = sable_tts(text, &count, 1.0f);
    const int spoke = samples != NULL && count > 0;
    free(samples);
    double t2 = now();
    printf("sable_tts: %d samples, %.1f s\n", count, t2 - t1);
    fflush(stdout);
    long streamed = 0;
    const int streamed_ok = sable_tts_stream(text, 1.0f, count_samples, &streamed) == 0 && streamed > 0;
    double t3 = now();
    printf("sable_tts_stream: %ld samples, %.1f s\n", streamed, t3 - t2);
    fflush(stdout);
    sable_unload();
    printf("sable_unload: %.1f s\n", now() - t3);
    return spoke && streamed_ok ? 0 : 1;
}
