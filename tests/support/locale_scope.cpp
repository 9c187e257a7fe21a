// A process locale for the length of a test, and the one before put back.
#include "support/locale_scope.h"

#include <clocale>

locale_scope::locale_scope(const char* name) : name_(name) {
  const char* before = std::setlocale(LC_ALL, nullptr);
  before_ = before ? before : "C";
  ok_ = std::setlocale(LC_ALL, name) != nullptr;
}

locale_scope::~locale_scope() { std::setlocale(LC_ALL, before_.c_str()); }

std::string locale_scope::missing() const {
  return "locale " + name_ + " is not installed (scripts/bootstrap generates it)";
}
