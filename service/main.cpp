// Placeholder entry point until the daemon lands.
int main() { return 0; }
