/*
 * Turns the bytes of an ICC profile into a proof table, registers it with the output pipeline and
 * hands back its id and display name. Loading by path trims the text, reads the file under a size
 * limit and passes the bytes on; failures there come back with the path in front.
 */
#include "engine/media/proof.hpp"

#include <filesystem>

#include "codecs/internal/sip.hpp"
#include "engine/files/regular.hpp"
#include "pipeline/output.hpp"

namespace engine::proof {
namespace {

// Writes the value low byte first whatever the machine's byte order, so 258 is hashed as 2, 1 and
// six zeros.
void put_u64(codecs::internal::Sip13& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string icc_profile_too_large(std::uint64_t) { return "too large for an ICC profile"; }

}  // namespace

std::expected<Loaded, std::string> from_bytes(std::span<const std::uint8_t> bytes, codecs::proof::ProofIntent intent,
                                              bool paper_and_ink, const std::string& fallback_name) {
  auto table = codecs::proof::proof_table(bytes, intent, paper_and_ink);
  if (!table) return std::unexpected(table.error());
  auto lut = pipeline::output::ProofLut::make(table->size, std::move(table->table));
  if (!lut) return std::unexpected(std::string("the profile's tables give no usable colours"));
  codecs::internal::Sip13 h(0, 0);
  // Intent and flag are hashed along with the bytes, so one profile loaded with two intents gets
  // two ids and both tables stay registered.
  put_u64(h, bytes.size());
  h.update(bytes);
  put_u64(h, static_cast<std::uint64_t>(intent));
  const std::uint8_t flag = paper_and_ink ? 1 : 0;
  h.update(std::span<const std::uint8_t>(&flag, 1));
  Loaded out;
  out.id = pipeline::output::register_proof_profile(h.finish(), std::move(*lut));
  // Only the table member was moved out above; the description is still intact here. An empty one
  // counts as missing.
  out.name = table->description && !table->description->empty() ? *table->description : fallback_name;
  return out;
}

std::expected<Loaded, std::string> load(const std::string& raw_path, codecs::proof::ProofIntent intent,
                                        bool paper_and_ink) {
  const std::string path = trim(raw_path);
  auto bytes = regular::read_named_bytes(path, regular::NamedKind{kMaxProfileBytes, icc_profile_too_large});
  if (!bytes) return std::unexpected(bytes.error().message());
  auto loaded = from_bytes(*bytes, intent, paper_and_ink, std::filesystem::path(path).stem().string());
  if (!loaded) return std::unexpected(path + ": " + loaded.error());
  return loaded;
}

}  // namespace engine::proof
