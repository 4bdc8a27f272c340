#include "settings/file_store.h"

#include <filesystem>

namespace torvak {

std::string joinPath(std::string_view base, std::string_view name) {
  std::u8string utf8Base(base.begin(), base.end());
  std::u8string utf8Name(name.begin(), name.end());
  std::filesystem::path joined = std::filesystem::path(utf8Base) / std::filesystem::path(utf8Name);
  std::u8string normal = joined.lexically_normal().u8string();
  if (normal.size() > 1 && (normal.back() == u8'/' || normal.back() == u8'\\')) normal.pop_back();
  return std::string(normal.begin(), normal.end());
}

}  // namespace torvak
