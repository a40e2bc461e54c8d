// Keeps the test support library non-empty while the folder has no helpers.
namespace tavrik_test_support {
int placeholder_symbol = 0;
}
