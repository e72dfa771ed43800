// TLS material of the server: a local CA and a server certificate for
// 127.0.0.1, localhost and the listen host, created in the data folder when
// absent (the server certificate is issued again when it no longer covers the
// host or is about to expire), or certificate files given by the operator.
// Created files are written like the stores (temporary sibling, flush, rename),
// readable by the owner only.
#pragma once

#include <string>

#include "platform/result/result.hpp"

namespace signal_tls {

struct Material {
  std::string cert_file;  // PEM: server certificate, then the CA
  std::string key_file;   // PEM private key
  std::string ca_file;    // PEM trust anchor for clients; empty when unknown
};

hl::Result<Material> prepare(const std::string& data_dir, const std::string& host);

// Files given by the operator; checked to exist and to hold a matching pair.
hl::Result<Material> given(const std::string& cert_file, const std::string& key_file,
                           const std::string& ca_file);

}  // namespace signal_tls
