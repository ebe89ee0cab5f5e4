#pragma once
// The authorities of a PEM bundle (SSL_CERT_FILE), read lazily. Loading a system bundle
// whole decodes about 140 certificates on every run, though a handshake needs one or two.
// Instead one pass over the text indexes each certificate by the hash of its subject (the
// hash OpenSSL's hashed directories name their files by), and a lookup method of our own
// hands OpenSSL's verification, when it asks for a subject, every certificate of that
// subject, decoded then and added to its store. Verification stays OpenSSL's own.

#include <openssl/x509_vfy.h>

#include <expected>
#include <string>

namespace tablora::transport {

// Adds to `store` a lookup that finds the certificates of the bundle at `path` by their
// subject. Fails, saying why, when the file cannot be read, is not a regular file, is over
// 16 MiB, holds no certificate, or holds a block OpenSSL's own loading would refuse the
// whole file for (broken PEM, a certificate, key or CRL that cannot be decoded, a block
// under a password). Blocks of other types and lines between blocks are passed over, as
// OpenSSL passes over them.
std::expected<void, std::string> addLazyBundle(X509_STORE* store, const std::string& path);

}  // namespace tablora::transport
