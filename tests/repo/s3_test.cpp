// The S3 store without a gateway: request signing against AWS's published examples,
// addresses, the XML it reads from the network, retries, refusals and multipart uploads
// over a scripted transport.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/fault_env.h"
#include "repo/s3_backend.h"

using repo::Error;
using repo::HttpRequest;
using repo::HttpResponse;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(S3Signing, PublishedExamples)
{
    const std::string empty = repo::sha256_hex("");
    EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    repo::S3Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    Pairs vanilla{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    auto sig = [](const std::string& auth) { return auth.substr(auth.find("Signature=") + 10); };

    std::string auth = repo::sigv4_authorization("GET", "/", {}, vanilla, empty, suite, "us-east-1", "service",
                                                 "20150830T123600Z");
    EXPECT_EQ(auth, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                    "SignedHeaders=host;x-amz-date, "
                    "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
    // Query parameters are signed in sorted order, whatever order they came in.
    EXPECT_EQ(sig(repo::sigv4_authorization("GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, vanilla, empty,
                                            suite, "us-east-1", "service", "20150830T123600Z")),
              "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
    EXPECT_EQ(sig(repo::sigv4_authorization("POST", "/", {}, vanilla, empty, suite, "us-east-1", "service",
                                            "20150830T123600Z")),
              "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b");

    // S3's own examples: a ranged GET, a PUT with a body and extra headers, a listing.
    repo::S3Credentials s3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    Pairs get{{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
              {"x-amz-content-sha256", empty}, {"x-amz-date", "20130524T000000Z"}};
    EXPECT_EQ(sig(repo::sigv4_authorization("GET", "/test.txt", {}, get, empty, s3, "us-east-1", "s3",
                                            "20130524T000000Z")),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    std::string body = repo::sha256_hex("Welcome to Amazon S3.");
    EXPECT_EQ(body, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    Pairs put{{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
              {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
              {"x-amz-content-sha256", body}};
    EXPECT_EQ(repo::uri_encode("/test$file.text", true), "/test%24file.text");
    EXPECT_EQ(sig(repo::sigv4_authorization("PUT", repo::uri_encode("/test$file.text", true), {}, put, body, s3,
                                            "us-east-1", "s3", "20130524T000000Z")),
              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
    Pairs list{{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", empty},
               {"x-amz-date", "20130524T000000Z"}};
    EXPECT_EQ(sig(repo::sigv4_authorization("GET", "/", {{"max-keys", "2"}, {"prefix", "J"}}, list, empty, s3,
                                            "us-east-1", "s3", "20130524T000000Z")),
              "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(S3Address, ParsesAndRefuses)
{
    auto a = repo::parse_s3_address("s3:http://127.0.0.1:7480/kestrel/repo");
    EXPECT_FALSE(a.https);
    EXPECT_EQ(a.host, "127.0.0.1:7480");
    EXPECT_EQ(a.bucket, "kestrel");
    EXPECT_EQ(a.prefix, "repo");
    a = repo::parse_s3_address("s3:https://s3.example.com/my-bucket/a/b/");
    EXPECT_TRUE(a.https);
    EXPECT_EQ(a.prefix, "a/b");
    a = repo::parse_s3_address("s3:s3.amazonaws.com/bkt");
    EXPECT_TRUE(a.https);
    EXPECT_EQ(a.host, "s3.amazonaws.com");
    EXPECT_EQ(a.prefix, "");
    for (const char* bad : {"s3:http://host", "s3:http:///bucket", "s3:http://user:pw@host/bkt", "s3:http://host/b",
                            "s3:http://host/bkt/../x", "s3:http://host/bkt/a//b", "s3:http://host/bkt?x=1",
                            "http://host/bkt", "s3:http://ho st/bkt", "s3:http://host/bu%63ket"}) {
        try {
            repo::parse_s3_address(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::Kind::Invalid) << bad;
        }
    }
}

TEST(S3Xml, ListingsAreReadStrictly)
{
    auto page = repo::parse_s3_list(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>"
        "<!-- a comment --><Contents><Key>repo/a&amp;b&#x41;&#66;</Key><Size>12</Size><ETag>&quot;x&quot;</ETag>"
        "</Contents><Contents><Key>repo/c</Key><Size>0</Size></Contents>"
        "<IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>"
        "</ListBucketResult>");
    ASSERT_EQ(page.objects.size(), 2u);
    EXPECT_EQ(page.objects[0].name, "repo/a&bAB");
    EXPECT_EQ(page.objects[0].size, 12u);
    EXPECT_TRUE(page.truncated);
    EXPECT_EQ(page.next_token, "t1");

    const std::string c = "<Contents><Key>k</Key><Size>1</Size></Contents>";
    std::vector<std::string> hostile{
        "",
        "not xml",
        "<ListBucketResult>",                                              // cut short
        "<ListBucketResult></ListBucket>",                                 // mismatched
        "<Error><Code>x</Code></Error>",                                   // another document
        "<ListBucketResult>" + c + "</ListBucketResult><x/>",              // two roots
        "<!DOCTYPE l [<!ENTITY a \"aaaa\">]><ListBucketResult>&a;</ListBucketResult>",
        "<ListBucketResult><Contents><Key>&a;</Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key><![CDATA[k]]></Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>k</Key><Size>99999999999999999999999</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>k</Key><Size>1 </Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>k</Key><Key>j</Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key></Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a&#0;b</Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a&#xD800;</Key><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult>" + c + "<IsTruncated>true</IsTruncated></ListBucketResult>",  // no token
        "<ListBucketResult>" + c + "<IsTruncated>yes</IsTruncated></ListBucketResult>",
        "<ListBucketResult a=1>" + c + "</ListBucketResult>",
        "<ListBucketResult/x>" + c + "</ListBucketResult>",
        "<ListBucketResult a=\"1\"b=\"2\">" + c + "</ListBucketResult>",
        std::string(100000, '<'),
    };
    std::string deep;
    for (int i = 0; i < 100000; i++)
        deep += "<a>";
    hostile.push_back("<ListBucketResult>" + deep);
    for (const auto& doc : hostile) {
        try {
            repo::parse_s3_list(doc);
            ADD_FAILURE() << doc.substr(0, 120);
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::Kind::Damaged) << doc.substr(0, 120);
        }
    }
    auto e = repo::parse_s3_error("<Error><Code>NoSuchBucket</Code><Message>gone</Message></Error>");
    EXPECT_EQ(e.code, "NoSuchBucket");
    EXPECT_EQ(e.message, "gone");
    EXPECT_EQ(repo::parse_s3_error("<Error><Code>x").code, "") << "a broken error document is no error code";
}

// A transport that answers from a script and records what it was asked.
struct ScriptedTransport : repo::HttpTransport {
    std::function<HttpResponse(const HttpRequest&)> answer;
    std::mutex mu;
    std::vector<std::string> seen;  // "METHOD URL"

    HttpResponse perform(const HttpRequest& r) override
    {
        {
            std::lock_guard lock(mu);
            seen.push_back(r.method + " " + r.url);
        }
        return answer(r);
    }
};

struct Scripted {
    ScriptedTransport* t = nullptr;
    std::vector<std::chrono::milliseconds> sleeps;
    std::unique_ptr<repo::S3Backend> backend;

    explicit Scripted(bool virtual_host = false)
    {
        auto transport = std::make_unique<ScriptedTransport>();
        t = transport.get();
        repo::S3Options o;
        o.credentials = {"AK", "SK", ""};
        o.virtual_host = virtual_host;
        o.multipart_threshold = 10;
        o.part_size = 4;
        o.retry.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        backend = std::make_unique<repo::S3Backend>(repo::parse_s3_address("s3:http://127.0.0.1:7480/bkt/repo"), o,
                                                    std::move(transport));
    }
};

HttpResponse answer(long status, std::string body = {}, Pairs headers = {})
{
    return HttpResponse{status, std::move(headers), std::move(body)};
}

TEST(S3Requests, AddressingAndSignedHeaders)
{
    for (bool vh : {false, true}) {
        Scripted s(vh);
        HttpRequest got;
        s.t->answer = [&](const HttpRequest& r) {
            got = r;
            return answer(200, "x");
        };
        s.backend->load("data/ab/x1");
        EXPECT_EQ(got.url, vh ? "http://bkt.127.0.0.1:7480/repo/data/ab/x1" : "http://127.0.0.1:7480/bkt/repo/data/ab/x1");
        std::string auth;
        for (const auto& [k, v] : got.headers)
            if (k == "Authorization")
                auth = v;
        EXPECT_NE(auth.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"), std::string::npos) << auth;
    }
}

// A save given the data's digest is signed with it, not with a hash of the body made again,
// also through the read-ahead layer the repository puts over a store; each try of the
// request carries the same digest.
TEST(S3Requests, SavesAreSignedWithTheDigestGiven)
{
    Scripted s;
    std::vector<std::string> signed_with;
    int calls = 0;
    s.t->answer = [&](const HttpRequest& r) {
        for (const auto& [k, v] : r.headers)
            if (k == "x-amz-content-sha256")
                signed_with.push_back(v);
        return answer(calls++ == 0 ? 503 : 200);
    };
    repo::ReadAheadBackend ra(std::move(s.backend), "data");
    std::array<uint8_t, 32> digest{};
    digest[0] = 0xab;
    digest[31] = 0x01;
    ra.save_hashed("data/ab/p", "pack", digest);
    ASSERT_EQ(signed_with.size(), 2u) << "tried again after the 503";
    EXPECT_EQ(signed_with[0], "ab" + std::string(60, '0') + "01");
    EXPECT_EQ(signed_with[1], signed_with[0]);
    ra.save("config", "pack");
    EXPECT_EQ(signed_with.back(), repo::sha256_hex("pack"));
}

TEST(S3Requests, ServerErrorsAndLostConnectionsAreTriedAgain)
{
    Scripted s;
    int n = 0;
    s.t->answer = [&](const HttpRequest&) {
        if (++n == 1)
            throw repo::TransportError("Connection refused");
        return n < 4 ? answer(n == 2 ? 503 : 500) : answer(200, "body");
    };
    EXPECT_EQ(s.backend->load("config"), "body");
    ASSERT_EQ(s.sleeps.size(), 3u);
    // Doubling pauses with at most a quarter taken off.
    EXPECT_GE(s.sleeps[0].count(), 150);
    EXPECT_LE(s.sleeps[0].count(), 200);
    EXPECT_GE(s.sleeps[2].count(), 600);
    EXPECT_LE(s.sleeps[2].count(), 800);

    s.sleeps.clear();
    s.t->seen.clear();
    s.t->answer = [](const HttpRequest&) -> HttpResponse { throw repo::TransportError("Connection refused"); };
    try {
        s.backend->save("config", "x");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Io);
        EXPECT_NE(std::string(e.what()).find("could not be reached (6 tries): Connection refused"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(s.t->seen.size(), 6u);
    for (auto d : s.sleeps)
        EXPECT_LE(d.count(), 10000);

    // A refusal is final: asking again would get the same answer.
    for (long status : {400L, 403L, 404L}) {
        s.t->seen.clear();
        s.t->answer = [&](const HttpRequest&) { return answer(status); };
        EXPECT_THROW(s.backend->load("config"), Error);
        EXPECT_EQ(s.t->seen.size(), 1u) << status;
    }
    repo::S3RetryPolicy p;
    EXPECT_LE(p.delay(40).count(), 10000) << "no overflow on long runs of tries";
    EXPECT_GE(p.delay(40).count(), 7500);
}

std::string error_of(const std::function<void()>& f, Error::Kind want)
{
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), want) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
}

TEST(S3Requests, RefusalsSayWhatToFix)
{
    Scripted s;
    s.t->answer = [](const HttpRequest&) {
        return answer(404, "<Error><Code>NoSuchBucket</Code><BucketName>bkt</BucketName></Error>");
    };
    std::string m = error_of([&] { s.backend->load("config"); }, Error::Kind::NotFound);
    EXPECT_NE(m.find("bucket \"bkt\" does not exist"), std::string::npos) << m;
    error_of([&] { s.backend->remove("config"); }, Error::Kind::NotFound);

    s.t->answer = [](const HttpRequest&) { return answer(301, "", {{"x-amz-bucket-region", "eu-west-1"}}); };
    m = error_of([&] { s.backend->stat("config"); }, Error::Kind::Io);
    EXPECT_NE(m.find("wrong region: the bucket is in eu-west-1, not in us-east-1"), std::string::npos) << m;

    s.t->answer = [](const HttpRequest&) {
        return answer(400, "<Error><Code>AuthorizationHeaderMalformed</Code><Region>ap-south-1</Region></Error>");
    };
    m = error_of([&] { s.backend->load("config"); }, Error::Kind::Io);
    EXPECT_NE(m.find("in ap-south-1"), std::string::npos) << m;

    s.t->answer = [](const HttpRequest&) { return answer(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"); };
    m = error_of([&] { s.backend->save("config", "x"); }, Error::Kind::Io);
    EXPECT_NE(m.find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << m;

    s.t->answer = [](const HttpRequest&) { return answer(403); };
    m = error_of([&] { s.backend->stat("config"); }, Error::Kind::Io);
    EXPECT_NE(m.find("access denied"), std::string::npos) << m;
}

// A multipart upload that fails at any step is aborted, so no parts are left behind, and
// a completion refused inside a 200 answer is a failure, not a success.
TEST(S3Requests, FailedMultipartUploadsAreAborted)
{
    for (std::string failing : {"part", "complete-200", "complete-500"}) {
        Scripted s;
        s.t->answer = [&](const HttpRequest& r) {
            if (r.method == "POST" && r.url.find("uploads=") != std::string::npos)
                return answer(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
            if (r.method == "PUT")
                return failing == "part" && r.url.find("partNumber=3") != std::string::npos
                           ? answer(403, "<Error><Code>AccessDenied</Code></Error>")
                           : answer(200, "", {{"etag", "\"e\""}});
            if (r.method == "POST")
                return failing == "complete-200" ? answer(200, "<Error><Code>InternalError</Code></Error>")
                                                 : answer(500);
            return answer(204);
        };
        EXPECT_THROW(s.backend->save("packs/p", "0123456789abcdef"), Error) << failing;
        ASSERT_FALSE(s.t->seen.empty());
        EXPECT_EQ(s.t->seen.back(), "DELETE http://127.0.0.1:7480/bkt/repo/packs/p?uploadId=U1") << failing;
        if (failing == "part") {
            EXPECT_EQ(s.t->seen.size(), 5u) << "upload, two parts, the failing part, the abort";
        }
    }
}

TEST(S3Requests, ListingsThatGoRoundOrStrayAreRefused)
{
    Scripted s;
    s.t->answer = [](const HttpRequest&) {
        return answer(200, "<ListBucketResult><Contents><Key>repo/locks/a</Key><Size>1</Size></Contents>"
                           "<IsTruncated>true</IsTruncated><NextContinuationToken>same</NextContinuationToken>"
                           "</ListBucketResult>");
    };
    error_of([&] { s.backend->list("locks"); }, Error::Kind::Damaged);
    EXPECT_LE(s.t->seen.size(), 3u);

    s.t->answer = [](const HttpRequest&) {
        return answer(200, "<ListBucketResult><Contents><Key>other/locks/a</Key><Size>1</Size></Contents>"
                           "<IsTruncated>false</IsTruncated></ListBucketResult>");
    };
    error_of([&] { s.backend->list("locks"); }, Error::Kind::Damaged);

    // Keys under the prefix that are not valid names (a folder marker, ours or not) are
    // left out rather than handed to the repository.
    s.t->answer = [](const HttpRequest&) {
        return answer(200, "<ListBucketResult><Contents><Key>repo/locks/</Key><Size>0</Size></Contents>"
                           "<Contents><Key>repo/locks/a b</Key><Size>0</Size></Contents>"
                           "<Contents><Key>repo/locks/ok</Key><Size>3</Size></Contents>"
                           "<IsTruncated>false</IsTruncated></ListBucketResult>");
    };
    auto got = s.backend->list("locks");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "locks/ok");
}

} // namespace

namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = getenv(name))
            old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(S3Address, OpenBackendPicksTheStoreByAddress)
{
    repo::FaultEnv env;
    EXPECT_EQ(repo::open_backend(env, "/srv/repo")->location(), "/srv/repo");
    {
        ScopedEnv key("AWS_ACCESS_KEY_ID", nullptr);
        std::string m = error_of([&] { repo::open_backend(env, "s3:http://127.0.0.1:1/bkt"); }, Error::Kind::Invalid);
        EXPECT_NE(m.find("AWS_ACCESS_KEY_ID"), std::string::npos) << m;
    }
    ScopedEnv key("AWS_ACCESS_KEY_ID", "AK"), secret("AWS_SECRET_ACCESS_KEY", "SK"),
        addressing("KESTREL_S3_ADDRESSING", "sideways");
    error_of([&] { repo::open_backend(env, "s3:http://127.0.0.1:1/bkt"); }, Error::Kind::Invalid);
    ScopedEnv path("KESTREL_S3_ADDRESSING", "path");
    EXPECT_EQ(repo::open_backend(env, "s3:http://127.0.0.1:1/bkt/a/b/")->location(), "s3:http://127.0.0.1:1/bkt/a/b");
}

} // namespace
