// The program the signature test signs: any valid Windows executable.
int main() { return 0; }
