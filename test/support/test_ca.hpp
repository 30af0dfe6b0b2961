#ifndef OMBIX_TEST_SUPPORT_TEST_CA_HPP
#define OMBIX_TEST_SUPPORT_TEST_CA_HPP

// Certificates made by the openssl command in a temporary directory, removed
// with it: a test CA (ca.pem), a server certificate it signed for localhost
// and 127.0.0.1 (server.pem, server.key), a self-signed one for the same
// names (self.pem, self.key), and, signed by the CA, one for the same names
// that expired in 2020 (expired.pem, expired.key) and one for another name
// only (other.pem, other.key).

#include "test/support/child_process.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ombix {
namespace test {

class TestCa {
public:
    TestCa()
    {
        char pattern[] = "/tmp/ombix-test-ca-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp() failed");
        m_dir = pattern;
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        const std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
        const std::string script =
            "cd " + m_dir + " && exec >log 2>&1 && "
            "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ombix Test CA' && "
            "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=localhost && "
            "printf '" + names + "\\n' >ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf && "
            "openssl req -x509" + key + " -keyout self.key -out self.pem -days 2 -subj /CN=localhost "
            "-addext '" + names + "' && "
            "openssl req" + key + " -keyout other.key -out other.csr -subj /CN=other.example && "
            "printf 'subjectAltName=DNS:other.example\\n' >other.cnf && "
            "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 "
            "-extfile other.cnf && "
            // Only `openssl ca` takes validity dates in the past.
            "openssl req" + key + " -keyout expired.key -out expired.csr -subj /CN=localhost && "
            "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
            "default_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n' >ca.cnf && "
            ": >index.txt && echo 01 >serial && "
            "openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr "
            "-out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z -extfile ext.cnf";
        if (run_shell(script) != 0)
            throw std::runtime_error("cannot make the test certificates in " + m_dir);
    }
    ~TestCa()
    {
        run_shell("rm -rf " + m_dir);
    }
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    std::string path(const char* name) const
    {
        return m_dir + "/" + name;
    }

private:
    std::string m_dir;
};

/// Names `file` as the trust store of contexts set up while it lives.
class TrustStoreOverride {
public:
    explicit TrustStoreOverride(const std::string& file)
    {
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustStoreOverride()
    {
        ::unsetenv("SSL_CERT_FILE");
    }
};

} // namespace test
} // namespace ombix

#endif
