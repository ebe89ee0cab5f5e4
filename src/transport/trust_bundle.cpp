#include "transport/trust_bundle.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tablora::transport {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";

// One certificate block of the bundle: its DER, and whether it carries trust settings
// ("TRUSTED CERTIFICATE").
struct Block {
  std::string der;
  bool trusted = false;
  bool added = false;
};

// The bundle as the lookup method keeps it.
struct Bundle {
  std::vector<Block> blocks;
  std::multimap<unsigned long, std::size_t> bySubject;  // subject hash → block
};

// A DER element: where its contents begin and end. Nothing when the encoding is broken.
struct Element {
  unsigned char tag;
  std::size_t contents, end;
};

std::optional<Element> element(std::string_view der, std::size_t at) {
  if (at + 2 > der.size()) return std::nullopt;
  unsigned char tag = static_cast<unsigned char>(der[at]);
  if ((tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags never occur in certificates
  std::size_t length = static_cast<unsigned char>(der[at + 1]), contents = at + 2;
  if (length & 0x80) {
    std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || contents + bytes > der.size()) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(der[contents + i]);
    contents += bytes;
  }
  if (length > der.size() - contents) return std::nullopt;
  return Element{tag, contents, contents + length};
}

// Whether every element inside [begin, end) nests exactly, constructed ones recursively:
// the shape a truncated or garbled certificate breaks.
bool wellNested(std::string_view der, std::size_t begin, std::size_t end, int depth = 0) {
  if (depth > 32) return false;
  for (std::size_t at = begin; at < end;) {
    std::optional<Element> e = element(der.substr(0, end), at);
    if (!e) return false;
    if ((e->tag & 0x20) && !wellNested(der, e->contents, e->end, depth + 1)) return false;
    at = e->end;
  }
  return true;
}

// The subject of a certificate's DER (Certificate, then tbsCertificate: an optional [0]
// version, serialNumber, signature, issuer, validity, subject), as its TLV.
std::optional<std::string_view> subjectOf(std::string_view der) {
  std::optional<Element> certificate = element(der, 0);
  if (!certificate || certificate->tag != 0x30 || certificate->end > der.size()) return std::nullopt;
  std::optional<Element> tbs = element(der, certificate->contents);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  std::size_t at = tbs->contents;
  std::optional<Element> e = element(der, at);
  if (e && e->tag == 0xA0) at = e->end;
  for (int skip = 0; skip < 4; ++skip) {  // serialNumber, signature, issuer, validity
    e = element(der, at);
    if (!e) return std::nullopt;
    at = e->end;
  }
  e = element(der, at);
  if (!e || e->tag != 0x30 || e->end > tbs->end) return std::nullopt;
  return der.substr(at, e->end - at);
}

// The hash OpenSSL gives a name (of its canonical form), or nothing for a broken one.
std::optional<unsigned long> hashOf(std::string_view nameDer) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(nameDer.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(nameDer.size()));
  if (name == nullptr) return std::nullopt;
  int ok = 0;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  X509_NAME_free(name);
  if (!ok) return std::nullopt;
  return hash;
}

// The PEM labels whose blocks OpenSSL's bundle loading decodes: certificates, and the
// keys and CRLs it reads (and would refuse the whole file for, were one broken).
bool isCertificate(std::string_view label) { return label == "CERTIFICATE" || label == "X509 CERTIFICATE"; }
bool isReadOther(std::string_view label) {
  return label == "X509 CRL" || label.ends_with("PRIVATE KEY");
}

// Reads the bundle's blocks. Fails with the first thing OpenSSL would refuse.
std::expected<Bundle, std::string> readBundle(const std::string& text) {
  Bundle bundle;
  std::size_t line = 1, at = 0, counted = 0;
  for (std::size_t begin; (begin = text.find(kBegin, at)) != std::string::npos;) {
    line += static_cast<std::size_t>(std::count(text.begin() + static_cast<long>(counted), text.begin() + static_cast<long>(begin), '\n'));
    counted = begin;
    std::size_t labelEnd = text.find(kDashes, begin + kBegin.size());
    std::size_t lineEnd = text.find('\n', begin);
    if (labelEnd == std::string::npos || (lineEnd != std::string::npos && labelEnd > lineEnd))
      return std::unexpected("line " + std::to_string(line) + ": not a PEM block");
    std::string label = text.substr(begin + kBegin.size(), labelEnd - begin - kBegin.size());
    std::string endMarker = std::string(kEnd) + label + std::string(kDashes);
    std::size_t end = text.find(endMarker, labelEnd);
    if (end == std::string::npos) return std::unexpected("line " + std::to_string(line) + ": a PEM block without its end");
    at = end + endMarker.size();
    const bool certificate = isCertificate(label), trusted = label == "TRUSTED CERTIFICATE";
    if (!certificate && !trusted && !isReadOther(label)) continue;  // passed over, as OpenSSL does
    // The block's own decoding: the base64 text, then the DER's shape.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data() + begin, static_cast<int>(at - begin)), BIO_free);
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &size) != 1)
      return std::unexpected("line " + std::to_string(line) + ": a " + label + " block that is not valid PEM");
    std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    const bool encrypted = header != nullptr && *header != '\0';  // a key under a password: not DER here
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!encrypted && !wellNested(der, 0, der.size()))
      return std::unexpected("line " + std::to_string(line) + ": a " + label + " block that is not valid DER");
    if (!certificate && !trusted) continue;
    std::optional<std::string_view> subject = subjectOf(der);
    std::optional<unsigned long> hash = subject ? hashOf(*subject) : std::nullopt;
    if (!hash) return std::unexpected("line " + std::to_string(line) + ": a certificate without a readable subject");
    bundle.bySubject.emplace(*hash, bundle.blocks.size());
    bundle.blocks.push_back(Block{std::move(der), trusted});
  }
  if (bundle.blocks.empty()) return std::unexpected(std::string("it holds no certificate"));
  return bundle;
}

int freeBundle(X509_LOOKUP* lookup) {
  delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  return 1;
}

// Asked for a subject: every certificate of the bundle with that subject joins the store,
// and the one the store then holds first is the answer, lent as the store's (the caller
// takes its own reference, as from the hashed-directory lookup).
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || bundle == nullptr) return 0;
  int ok = 0;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  auto [first, last] = bundle->bySubject.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    Block& block = bundle->blocks[it->second];
    if (block.added) continue;
    block.added = true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.der.data());
    long size = static_cast<long>(block.der.size());
    X509* certificate = block.trusted ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size);
    if (certificate == nullptr) continue;
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  if (!X509_STORE_lock(store)) return 0;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* answer = found != nullptr ? X509_OBJECT_get0_X509(found) : nullptr;
  int answered = answer != nullptr && X509_OBJECT_set1_X509(ret, answer);
  if (answered) X509_free(answer);  // the reference set1 took: the store's own keeps it alive
  X509_STORE_unlock(store);
  return answered;
}

X509_LOOKUP_METHOD* method() {
  static X509_LOOKUP_METHOD* lazy = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tablora lazy bundle");
    X509_LOOKUP_meth_set_free(m, [](X509_LOOKUP* lookup) { freeBundle(lookup); });
    X509_LOOKUP_meth_set_get_by_subject(m, bySubject);
    return m;
  }();
  return lazy;
}

}  // namespace

std::expected<void, std::string> addLazyBundle(X509_STORE* store, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("read the trusted authorities in " + path + ": it cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bundle = readBundle(text);
  if (!bundle) return std::unexpected("read the trusted authorities in " + path + ": " + bundle.error());
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method());
  if (lookup == nullptr) return std::unexpected(std::string("read the trusted authorities: the TLS library failed"));
  X509_LOOKUP_set_method_data(lookup, new Bundle(std::move(*bundle)));
  return {};
}

}  // namespace tablora::transport
