/* Peak resident memory of a host at its three moments: before the engine is
 * loaded (the process with libtorch mapped), after sable_load, and after one
 * synthesis of TEXT (one sable_tts call, or sable_tts_stream with --stream).
 *
 *   memory_bench ARCHIVE [--stream] [TEXT]      TEXT defaults to "Hi."
 *
 * The goals it checks: the load peak at most the bare process plus 1.25
 * times the archive's size, and the synthesis peak at most 150 MB (143 MiB)
 * above the peak of loading and speaking "Hi.", which bench/memory.sh passes
 * in as SABLE_BASE_PEAK_KIB when it runs the longer texts. Peaks are the
 * kernel's VmHWM, in MiB. Threads: the library's default (OMP_NUM_THREADS).
 * Exit status 0 when every call succeeded (the goals only print). */
#include "sable.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static long status_kib(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    const size_t n = strlen(field);
    if (!f) return -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, field, n)) value = atol(line + n);
    fclose(f);
    return value;
}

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
    const char *archive = NULL, *text = "Hi.";
    int stream = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--stream")) stream = 1;
        else if (!archive) archive = argv[i];
        else text = argv[i];
    }
    struct stat st;
    if (!archive || stat(archive, &st) != 0) {
        fprintf(stderr, "usage: memory_bench ARCHIVE [--stream] [TEXT]\n");
        return 2;
    }
    const double mib = 1024.0 * 1024.0;
    const double bare = status_kib("VmHWM:") / 1024.0;
    const double archive_mib = (double)st.st_size / mib;

    double t0 = now();
    if (sable_load(archive, NULL) != 0) return 1;
    const double load_s = now() - t0;
    const double loaded = status_kib("VmHWM:") / 1024.0;
    const double load_goal = bare + 1.25 * archive_mib;

    long samples = 0;
    t0 = now();
    if (stream) {
        if (sable_tts_stream(text, 1.0f, count_samples, &samples) != 0) return 1;
    } else {
        int count = 0;
        float *out = sable_tts(text, &count, 1.0f);
        if (!out) return 1;
        samples = count;
        free(out);
    }
    const double synth_s = now() - t0;
    const double spoken = status_kib("VmHWM:") / 1024.0;
    const char *base_env = getenv("SABLE_BASE_PEAK_KIB");
    const double base = base_env ? atol(base_env) / 1024.0 : spoken;
    const double synth_goal = base + 150e6 / mib;

    printf("bare %.1f MiB  archive %.1f MiB  load peak %.1f MiB (goal %.1f: %s) in %.2f s\n", bare, archive_mib,
           loaded, load_goal, loaded <= load_goal ? "met" : "missed", load_s);
    printf("%s %.2f s audio: peak %.1f MiB, %+.1f MiB over the \"Hi.\" peak (goal +143.1: %s) in %.2f s\n",
           stream ? "stream" : "whole ", (double)samples / 48000.0, spoken, spoken - base,
           spoken <= synth_goal ? "met" : "missed", synth_s);
    printf("peak_kib %ld\n", status_kib("VmHWM:"));
    sable_unload();
    return 0;
}
