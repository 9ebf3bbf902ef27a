// Writes a synthetic ALLUSERS.DAT.
int main() {
    return 0;
}
