// Keeps the support library non-empty.
namespace { [[maybe_unused]] int kSupportPlaceholder = 0; }
