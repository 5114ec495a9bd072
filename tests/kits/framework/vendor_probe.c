/* A stand-in maker's library for the loader's tests. PROBE_ORIGIN tells the copies apart;
   PROBE_SHORT leaves out two of its entry points. */
int probe_origin(void) {
    return PROBE_ORIGIN;
}
int probe_open(void) {
    return 1;
}
#ifndef PROBE_SHORT
int probe_read(int x) {
    return x * 2;
}
int probe_close(void) {
    return 0;
}
#endif
