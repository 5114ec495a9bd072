// The program that precompiles <gtest/gtest.h> for every test program (see
// cmake/VeltTestPch.cmake); it is never run.
int main() {
    return 0;
}
