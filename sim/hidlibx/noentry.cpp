// A broken copy of the encoder library for tests: it loads, but has no ProgCmd.
extern "C" __attribute__((visibility("default"))) int ProgCmdMissing() {
    return 0;
}
