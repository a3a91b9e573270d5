// DNG opcode lists (tags OpcodeList1 51008, OpcodeList2 51009, OpcodeList3
// 51022) as data: reading the tag bytes into opcodes and writing them back.
//
// Every opcode is held here as its id, flags and parameter bytes, which
// writes back unchanged; the typed opcode kinds and their application come
// with raw development.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace raw::opcodes {

// Unparsed holds an opcode as read: id, flags and the parameter bytes.
struct Unparsed {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Unparsed&) const = default;
};

using Opcode = std::variant<Unparsed>;

struct OpcodeLists {
  std::vector<Opcode> list1;
  std::vector<Opcode> list2;
  std::vector<Opcode> list3;
  bool operator==(const OpcodeLists&) const = default;
};

// parse_list reads the bytes of one opcode-list tag; never fails (a
// truncated record ends the list; at most 4096 opcodes are read).
std::vector<Opcode> parse_list(std::span<const std::uint8_t> bytes);

// write_list turns a list back into tag bytes.
std::vector<std::uint8_t> write_list(const std::vector<Opcode>& list);

}  // namespace raw::opcodes
