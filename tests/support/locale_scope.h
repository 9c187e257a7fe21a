// A process locale for the length of a test, and the one before put back.
#pragma once
#include <string>

// The comma-decimal locale that scripts/bootstrap generates.
inline constexpr char kCommaLocale[] = "de_DE.UTF-8";

class locale_scope {
 public:
  // Sets LC_ALL to name. ok() tells whether the system has that locale.
  explicit locale_scope(const char* name);
  ~locale_scope();
  locale_scope(const locale_scope&) = delete;
  locale_scope& operator=(const locale_scope&) = delete;

  bool ok() const { return ok_; }
  // The reason to show when !ok().
  std::string missing() const;

 private:
  std::string name_;
  std::string before_;
  bool ok_ = false;
};
