// Favourites-list files (the index f_list.cfg and the list files it names) are fetched
// from the scanner. Read as rows and rendered again they must give back the very bytes
// read: the applying side rewrites these files on the scanner and must not change what it
// does not mean to change.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/favorites_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.empty()) return 0;  // renders as CR LF by design
  const auto index = korvel::FListFile::parse(text);
  (void)index.entries();
  const auto list = korvel::FavoritesListFile::parse(text);
  (void)list.systems();
  if (index.render() != text || list.render() != text) {
    std::fprintf(stderr, "rows do not render back to the file\n");
    std::abort();
  }
  return 0;
}
