/* A program from outside the project, built against an installed sable
 * (through pkg-config or find_package): it checks the library's version and
 * speaks a sentence.
 *
 *     consumer EXPECTED_VERSION VOICE.sable
 */
#include <sable.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer EXPECTED_VERSION VOICE\n");
        return 2;
    }
    if (strcmp(sable_version(), argv[1]) != 0) {
        fprintf(stderr, "consumer: library version %s, expected %s\n", sable_version(), argv[1]);
        return 1;
    }
    if (sable_load(argv[2], NULL) != 0) {
        fprintf(stderr, "consumer: cannot load %s\n", argv[2]);
        return 1;
    }
    int count = 0;
    float *samples = sable_tts("Built against the installed library.", &count, 1.0f);
    sable_unload();
    if (!samples || count <= 0) {
        fprintf(stderr, "consumer: synthesis failed\n");
        free(samples);
        return 1;
    }
    free(samples);
    printf("consumer: sable %s, %d samples\n", sable_version(), count);
    return 0;
}
