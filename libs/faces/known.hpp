// The pinned downloads of the known face models: where a model's file is
// fetched from, under which name, and the size and SHA-256 it must have.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace faces::known {

struct Download {
  std::string id;
  std::string url;  // https address ending with "/" and `file`
  std::string file;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;

  // base: the address without the file name and the "/" before it: the
  // mirror base handed to fetch::download.
  std::string base() const;
  // host: the host part of `url`, shown before a download and as "from".
  std::string host() const;
};

// host: the text between "https://" and the next "/" (the whole rest
// without one); empty for any other address.
std::string host(std::string_view url);

}  // namespace faces::known
