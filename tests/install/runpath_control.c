/* A library built with an absolute folder in its run path: the run-path test's proof that
   it sees one. */
int runpath_control(void) {
    return 1;
}
