// The entry point of the layers' link checks (see src/CMakeLists.txt):
// the program is never run, only linked.
int main() { return 0; }
