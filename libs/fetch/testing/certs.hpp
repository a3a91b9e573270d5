// Certificates made by the tests: a CA and leaves it signs, for a local
// HTTPS server. EC P-256 keys; PEM text.
#pragma once

#include <string>

namespace fetch::testing {

struct Pem {
  std::string cert;
  std::string key;
};
struct LeafOptions {
  std::string ip = "127.0.0.1";  // the IP entry; empty for none
  std::string dns;               // a DNS entry; empty for none
  bool expired = false;
};

Pem make_ca(const std::string& name);
// make_leaf: signed by `ca`; make_self_signed: signed by its own key.
Pem make_leaf(const Pem& ca, const LeafOptions& options);
Pem make_self_signed(const LeafOptions& options);

// pki: one CA and a leaf for 127.0.0.1 it signed, made once per process.
struct Pki {
  Pem ca;
  Pem leaf;
};
const Pki& pki();

}  // namespace fetch::testing
