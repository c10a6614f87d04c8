/*
 * Exercises the TLS helpers against real handshakes and the settings object against its XML form.
 * Certificates are made on the spot with the openssl tool and served by a TLSServer; a Client
 * connects in its constructor, and the tests then read its handshake result, run the name check or
 * look at the refusal counter. The loaders are tried on a bare context without a connection. The
 * last test builds the OpenSSL set-up twice to show that its indexes stay the same.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <pugixml.hpp>
#include <string>

#include "KeyFormTestUtil.h"
#include "TLSServer.h"
#include "ostrel/stream/OpenSSLInit.h"
#include "ostrel/stream/OpenSSLUtils.h"
#include "ostrel/stream/SessionInfo.h"

namespace ostrel {
namespace stream {
namespace {

using crypto::test::CaughtFrom;
using crypto::test::DataPath;
using crypto::test::Openssl;
using crypto::test::ReadFile;
using crypto::test::TempFolder;
using crypto::test::ThrownBy;
using namespace test;

// A self-signed certificate and its key made by openssl req.
struct Certificate {
  // Both fields are file paths, not PEM text; the tests read the files where a loader wants the
  // content.
  std::string certificate;
  std::string key;
};

// The single quotes keep "*", "|" and brackets in the names away from a shell. With empty altNames
// the extension is left out altogether, so only the common name can match.
Certificate MakeCertificate(const TempFolder& folder, const std::string& file,
                            const std::string& commonName, const std::string& altNames) {
  Certificate made{folder.Path() + "/" + file + ".pem", folder.Path() + "/" + file + ".key"};
  Openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
          commonName + "'" +
          (altNames.empty() ? "" : " -addext 'subjectAltName=" + altNames + "'") + " -keyout " +
          made.key + " -out " + made.certificate);
  return made;
}

// Counts the verify callback's calls and what it was given and returned.
int refused = 0;
// OpenSSL passes the callback no argument of the caller's choice, hence the global counter. It
// runs inside SSL_connect on the test's own thread and needs no lock.
int VerifyAndCount(int preverified, X509_STORE_CTX* ctx) {
  const int result = VerifyCallback(preverified, ctx);
  EXPECT_EQ(result, preverified);
  if (preverified == 0) ++refused;
  return result;
}

// A client connection to the server; the handshake's result in handshake.
struct Client {
  SSL_CTXPtr ctx{SSL_CTX_new(TLS_client_method())};
  SSLPtr ssl;
  int fd = -1;
  int handshake = 0;

  Client(const TLSServer& server, const std::list<std::string>& trusted) {
    // With no trusted certificates the context keeps the client default, which does not verify the
    // server at all.
    if (!trusted.empty()) {
      LoadCACertificates(ctx.get(), trusted, nullptr, nullptr);
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &VerifyAndCount);
    }
    // The SSL object copies its verify settings from the context when created, so they have to be
    // in place before this line.
    ssl.reset(SSL_new(ctx.get()));
    fd = server.ConnectWhenReady();
    SSL_set_fd(ssl.get(), fd);
    handshake = SSL_connect(ssl.get());
  }
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free would not close it.
  ~Client() { close(fd); }
};

TEST(TLSHelpers, PeerNamesAgainstOpensslServers) {
  TempFolder folder;
  struct Case {
    const char* commonName;
    const char* altNames;
    std::vector<std::pair<std::string, long>> names;  // server name, expected result
  };
  // Expected results are 0 for a match and 50 for none. Case matters only with a wildcard:
  // "A.EXAMPLE.COM" fails against "*.example.com", while "HOST.example.com" fits
  // "Host.Example.COM". The last case shows that "|" and brackets are plain characters, not
  // pattern syntax.
  const Case cases[] = {
      {"*.example.com",
       "",
       {{"a.example.com", 0},
        {"a.b.example.com", 0},
        {"example.com", 50},
        {".example.com", 50},
        {"A.EXAMPLE.COM", 50},
        {"a.example.org", 50}}},
      {"Host.Example.COM", "", {{"host.example.com", 0}, {"HOST.example.com", 0}, {"host", 50}}},
      {"nothing here",
       "DNS:alt.example.org,DNS:*.wild.example.org,IP:127.0.0.1",
       {{"alt.example.org", 0},
        {"x.wild.example.org", 0},
        {"127.0.0.1", 50},
        {"nothing.example.org", 50}}},
      {"a|b[c]", "", {{"a|b[c]", 0}, {"A|B[C]", 0}, {"ab", 50}, {"a|bc", 50}}},
  };
  // Numbers the files, so each case gets its own certificate and key.
  int file = 0;
  for (const Case& c : cases) {
    const Certificate made =
        MakeCertificate(folder, "server" + std::to_string(file++), c.commonName, c.altNames);
    const TLSServer server(made.certificate, made.key);
    // The certificate is trusted by the client, which checks the chain and then the name.
    const Client client(server, {ReadFile(made.certificate)});
    ASSERT_EQ(client.handshake, 1) << c.commonName;
    // One handshake serves all names, since the check only reads the peer's certificate.
    for (const auto& name : c.names) {
      EXPECT_EQ(PostConnectionCheck(client.ssl.get(), name.first), name.second)
          << c.commonName << " for " << name.first;
    }
  }
  // Without a handshake there is no peer certificate.
  const SSL_CTXPtr ctx(SSL_CTX_new(TLS_client_method()));
  // This object never connects, so it reaches the missing-certificate branch; the null SSL below
  // ends in the same one.
  const SSLPtr ssl(SSL_new(ctx.get()));
  EXPECT_EQ(PostConnectionCheck(ssl.get(), "a.example.com"), 50);
  EXPECT_EQ(PostConnectionCheck(nullptr, "a.example.com"), 50);
}

TEST(TLSHelpers, RefusedCertificatesReachTheVerifyCallback) {
  TempFolder folder;
  const Certificate served = MakeCertificate(folder, "served", "served.example", "");
  const Certificate other = MakeCertificate(folder, "other", "other.example", "");
  const TLSServer server(served.certificate, served.key);
  // The counter is global and other tests connect too, so it starts from zero here.
  refused = 0;
  const Client trusting(server, {ReadFile(served.certificate)});
  EXPECT_EQ(trusting.handshake, 1);
  EXPECT_EQ(refused, 0);
  // This client trusts only an unrelated self-signed certificate, so the served one has no trusted
  // issuer and the handshake must fail after at least one refusal.
  const Client stranger(server, {ReadFile(other.certificate)});
  EXPECT_NE(stranger.handshake, 1);
  EXPECT_GT(refused, 0);
}

TEST(TLSHelpers, ContextLoaders) {
  struct Method {
    const char* version;
    bool tls;
    bool dtls;
  };
  // "1.1" separates the two functions, being a TLS version only. " 1.2" shows that the text is
  // compared exactly, without trimming.
  for (const Method& m :
       {Method{"1.0", true, true}, Method{"1.1", true, false}, Method{"1.2", true, true},
        Method{" 1.2", false, false}, Method{"1.3", false, false}, Method{"", false, false}}) {
    const auto tls = CaughtFrom([&] { GetTLSMethod(m.version); });
    const auto dtls = CaughtFrom([&] { GetDTLSMethod(m.version); });
    EXPECT_EQ(tls.has_value(), !m.tls) << m.version;
    EXPECT_EQ(dtls.has_value(), !m.dtls) << m.version;
    // When nothing was thrown, value_or supplies an 87 itself, so the comparison can fail only for
    // a real exception with another code.
    EXPECT_EQ(tls.value_or(util::Exception(87, "", {})).errorCode, 87);
    EXPECT_EQ(dtls.value_or(util::Exception(87, "", {})).errorCode, 87);
    if (m.tls) {
      EXPECT_NE(GetTLSMethod(m.version), nullptr);
    }
  }

  TempFolder folder;
  const Certificate made = MakeCertificate(folder, "own", "own.example", "");
  const SSL_CTXPtr ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_EQ(ThrownBy([&] { LoadCertificateChain(ctx.get(), {}, nullptr, nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { LoadCACertificates(ctx.get(), {}, nullptr, nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { LoadPrivateKey(ctx.get(), "", nullptr, nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { LoadCipherList(nullptr, "AES128-SHA"); }).errorCode, 87);
  // The same certificate serves as the context's own and as its chain link, so both parts of the
  // loader run.
  LoadCertificateChain(ctx.get(), {ReadFile(made.certificate), ReadFile(made.certificate)}, nullptr,
                       nullptr);
  // Loaded after the certificate, so OpenSSL compares the two at once; the check below confirms
  // the pair.
  LoadPrivateKey(ctx.get(), ReadFile(made.key), nullptr, nullptr);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);

  // Blanks alone trim to nothing and count as an invalid argument, whereas an unknown suite name
  // further down is refused by OpenSSL itself.
  EXPECT_EQ(ThrownBy([&] { LoadCipherList(ctx.get(), " \t "); }).errorCode, 87);
  LoadCipherList(ctx.get(), "  ECDHE-ECDSA-AES128-GCM-SHA256  ");
  EXPECT_TRUE(CaughtFrom([&] { LoadCipherList(ctx.get(), "NO-SUCH-CIPHER"); }));

  const long options = SSL_CTX_get_options(ctx.get());
  // An empty text returns before any option is set, so the options must be unchanged.
  LoadDHParams(ctx.get(), "", nullptr, nullptr);
  EXPECT_EQ(SSL_CTX_get_options(ctx.get()), options);
  // OpenSSL 3 makes a fresh DH key for every handshake anyway (its option is 0).
  LoadDHParams(ctx.get(), ReadFile(DataPath("dh_params.pem")), nullptr, nullptr);
  EXPECT_TRUE(CaughtFrom([&] { LoadDHParams(ctx.get(), "not parameters", nullptr, nullptr); }));

  // "Auto" differs in case from "auto" and matches no branch, so its params are never looked at
  // and nothing is thrown.
  LoadECDHParams(ctx.get(), "Auto", "not used", nullptr, nullptr);
  LoadECDHParams(ctx.get(), "auto", "", nullptr, nullptr);
  LoadECDHParams(ctx.get(), "curve", "prime256v1", nullptr, nullptr);
  EXPECT_TRUE(
      CaughtFrom([&] { LoadECDHParams(ctx.get(), "curve", "no-curve", nullptr, nullptr); }));
  LoadECDHParams(ctx.get(), "PEM", Openssl("pkey -pubout -in " + DataPath("ec_key.pem")), nullptr,
                 nullptr);
  // An RSA key parses as a public key but fails the EC type test.
  EXPECT_TRUE(CaughtFrom([&] {
    LoadECDHParams(ctx.get(), "PEM", ReadFile(DataPath("rsa_pubkey.pem")), nullptr, nullptr);
  }));
}

TEST(SessionInfo, TextFormAndSharedSessions) {
  // The long number is 2^64 - 1, the default frequency where size_t has 64 bits.
  const std::string text = SessionInfo::Default.ToString(1, "Session");
  EXPECT_EQ(text,
            "  <Session ServerName = \"\"\n"
            "           RenegotiationFrequency = \"18446744073709551615\"\n"
            "           BidirectionalShutdown = \"true\"\n"
            "           CountTransfered = \"0\"/>\n");
  EXPECT_EQ(ThrownBy([] { SessionInfo::Default.ToString(0, nullptr); }).errorCode, 87);

  // The space and the percent sign only survive the round trip if ToString encodes what Parse
  // decodes.
  SessionInfo info("host name%1");
  info.bidirectionalShutdown = false;
  info.countTransfered = 42;
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(info.ToString(0, "S").c_str()));
  SessionInfo read;
  read.Parse(document.first_child());
  EXPECT_EQ(read.serverName, "host name%1");
  EXPECT_EQ(read.renegotiationFrequency, info.renegotiationFrequency);
  EXPECT_FALSE(read.bidirectionalShutdown);
  EXPECT_EQ(read.countTransfered, 42u);
  pugi::xml_document empty;
  // Parsing into the object already filled shows that missing attributes overwrite old values
  // instead of keeping them.
  read.Parse(empty.append_child("S"));
  EXPECT_EQ(read.serverName, "");
  EXPECT_EQ(read.renegotiationFrequency, 0u);
  EXPECT_FALSE(read.bidirectionalShutdown);

  // Copies share one counted session; each releases its own reference.
  info.session = SSL_SESSION_new();
  {
    // The count goes from 1 in info to 2 with copy and 3 with assigned; self-assignment leaves it
    // alone, and the end of the block brings it back to 1 for info to release.
    const SessionInfo copy(info);
    SessionInfo assigned;
    assigned = copy;
    assigned = assigned;
    EXPECT_EQ(assigned.session, info.session);
  }
}

TEST(StreamOpenSSLInit, IndexesReservedOnce) {
  TempFolder root;
  // Points the certificate stores at the test's own folder before the second set-up loads them.
  setenv("NIMBRA_MACHINE_ROOT", root.Path().c_str(), 1);
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  const std::size_t workingSet = static_cast<std::size_t>(limit.rlim_cur);
  util::i32 ssl = -1;
  util::i32 session = -1;
  {
    const OpenSSLInit first(true, 1024, workingSet, false, true);
    ssl = OpenSSLInit::sslExDataIndex;
    session = OpenSSLInit::sslSessionExDataIndex;
    EXPECT_NE(ssl, -1);
    EXPECT_NE(session, -1);
  }
  // The first object is gone by now, yet the statics keep its indexes, and this set-up must reuse
  // them.
  const OpenSSLInit second(true, 1024, workingSet, true, true);
  EXPECT_EQ(OpenSSLInit::sslExDataIndex, ssl);
  EXPECT_EQ(OpenSSLInit::sslSessionExDataIndex, session);
  // The base constructor refuses this amount, so the TLS part of the set-up is not reached.
  EXPECT_EQ(ThrownBy([&] { OpenSSLInit(true, 100, workingSet, false, true); }).message,
            "Not enough entropy: 100 < 512");
  unsetenv("NIMBRA_MACHINE_ROOT");
}

}  // namespace
}  // namespace stream
}  // namespace ostrel
