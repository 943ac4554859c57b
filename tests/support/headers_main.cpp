// Owner of the test programs' precompiled header (see cmake/dubloom.cmake); never run.
int main() { return 0; }
