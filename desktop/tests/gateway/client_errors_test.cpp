// The client's pure parts: message extraction from error bodies, the credential rule for
// redirects, multipart name escaping, base URL trimming, escaping, strict record decoding.
#include <gtest/gtest.h>

#include "gateway/client.h"

namespace lumora {
namespace {

// The cases pin errDetail's lookup order. A non-empty trimmed "detail" string wins. An object
// under "detail" or "error" gives its "message", then its "error", then its own "detail". Null
// counts as absent, but any other wrong-typed member voids the whole object. A top-level
// "message", a non-object body or trailing text gives an empty string. Key case is ignored, and
// full-width spaces are trimmed like ASCII ones.
TEST(ErrorBody, MessageExtraction) {
    struct Case {
        const char* body;
        const char* want;
    };
    const Case cases[] = {
        {R"({"detail":"  积分不足 "})", "积分不足"},
        {R"({"detail":{"message":"m","error":"e"}})", "m"},
        {R"({"detail":{"message":"  ","error":"e"}})", "e"},
        {R"({"detail":{"detail":"d"}})", "d"},
        {R"({"detail":"","error":"from error"})", "from error"},
        {R"({"detail":[1,2],"error":{"detail":"d"}})", "d"},
        {R"({"message":"top-level message is not read"})", ""},
        {"<html><body>Bad Gateway</body></html>", ""},
        {R"({"error":{"message":5}})", ""},
        {R"({"error":{"message":"m","error":7}})", ""},  // one wrong-typed member spoils the object
        {R"({"error":{"message":null,"error":"e"}})", "e"},
        {R"({"detail":null,"error":"e"})", "e"},
        {R"({"detail":true})", ""},
        {R"(["detail"])", ""},
        {R"("detail")", ""},
        {"", ""},
        {R"({"Detail":"case of the key does not matter"})", "case of the key does not matter"},
        {"{\"detail\":\"\u3000全角空格\u3000\"}", "全角空格"},
        {R"({"detail":"x"} trailing)", ""},
    };
    // The body is streamed into the failure message so a failing case names its own input.
    for (const auto& c : cases) EXPECT_EQ(errDetail(c.body), c.want) << c.body;
}

// statusError returns no error below 400. From 400 up it carries the status, and its text is
// errDetail's result or, when that is empty, a generic text with the code. For example, 500 with
// only a top-level "message" gives the generic text, because that key is never read.
TEST(ErrorBody, StatusDecidesFailureAndText) {
    EXPECT_FALSE(statusError(399, R"({"detail":"x"})"));
    Error e = statusError(400, "");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "请求失败 (HTTP 400)");
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(statusError(500, R"({"message":"m"})").text(), "请求失败 (HTTP 500)");
    Error credit = statusError(402, R"({"detail":"积分不足"})");
    EXPECT_EQ(credit.text(), "积分不足");
    EXPECT_EQ(credit.status(), 402);
}

// If parsing fails, the EXPECT records the failure and an empty Url is returned, so the case still
// runs and fails its own comparison instead of dereferencing nothing.
Url url(const char* s) {
    auto u = parseURL(s);
    EXPECT_TRUE(u) << s;
    return u.value_or(Url{});
}

// Credentials follow only when the host matches case-insensitively or is a dot-separated subdomain
// of the origin, and https is not dropped to http. Ports must match once defaults are filled in,
// except that http on its default port may move to https on its default port. IP literals match
// only exactly, and a different hostname for the same machine does not match.
TEST(Redirects, CredentialsFollowOnlyToSameHostOrSubdomainWithoutDowngrade) {
    struct Case {
        const char* origin;
        const char* dest;
        bool follow;
    };
    const Case cases[] = {
        {"https://gw.example/a", "https://gw.example/b", true},
        {"https://gw.example/a", "https://GW.Example/b", true},
        {"https://gw.example/a", "https://cdn.gw.example/b", true},
        {"https://gw.example/a", "https://a.b.gw.example/b", true},
        {"https://gw.example/a", "https://evilgw.example/b", false},
        {"https://gw.example/a", "https://gw.example.evil/b", false},
        {"https://gw.example/a", "https://example/b", false},
        {"https://gw.example/a", "http://gw.example/b", false},      // downgrade
        {"https://gw.example/a", "http://cdn.gw.example/b", false},  // subdomain over http
        {"http://gw.example/a", "https://gw.example/b", true},       // upgrade, default ports
        {"http://gw.example:8080/a", "https://gw.example/b", false},
        {"https://gw.example/a", "https://gw.example:8443/b", false},
        {"https://gw.example:443/a", "https://gw.example/b", true},
        {"http://127.0.0.1:5000/a", "http://127.0.0.1:5000/b", true},
        {"http://127.0.0.1:5000/a", "http://127.0.0.1:5001/b", false},
        {"http://127.0.0.1:5000/a", "http://1.127.0.0.1:5000/b", false},  // an address has no subdomains
        {"http://localhost:5000/a", "http://sub.localhost:5000/b", true},
        {"http://localhost:5000/a", "http://127.0.0.1:5000/b", false},
        {"http://[::1]:5000/a", "http://[::1]:5000/b", true},
    };
    // Both URLs go into the message so a failure shows which redirect was judged.
    for (const auto& c : cases)
        EXPECT_EQ(credentialsMayFollow(url(c.origin), url(c.dest)), c.follow) << c.origin << " -> " << c.dest;
}

// Only http and https, in any letter case, count as web schemes.
TEST(Redirects, OnlyWebSchemesAreRequested) {
    EXPECT_FALSE(isWebScheme(url("file:///etc/passwd")));
    EXPECT_FALSE(isWebScheme(url("ftp://gw.example/x")));
    EXPECT_TRUE(isWebScheme(url("HTTPS://gw.example/x")));
    EXPECT_FALSE(parseURL("/admin/api/auth/me"));   // a bare path (empty base URL) is not a URL
    EXPECT_FALSE(parseURL(" https://gw.example"));  // white space is kept in the base and fails
    // "../c" from /a/b drops both segments, giving /c, and the new query replaces x=1.
    auto rel = resolveURL(url("https://gw.example/a/b?x=1"), "../c?y=2");
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->full, "https://gw.example/c?y=2");
    // An absolute target of another scheme still resolves, so the scheme check after resolution is
    // what keeps it from being requested.
    auto abs = resolveURL(url("https://gw.example/a"), "file:///etc/passwd");
    ASSERT_TRUE(abs);
    EXPECT_FALSE(isWebScheme(*abs));
}

// Quotes and backslashes are backslash-escaped and CR and LF are percent-encoded, so the injected
// header in the fifth case stays inside the quoted parameter. Spaces and UTF-8 pass unchanged. A
// trailing backslash is doubled so it cannot escape the closing quote.
TEST(Multipart, NamesCannotBreakOutOfTheirParameter) {
    struct Case {
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"ref.png", "ref.png"},
        {"参考 图.png", "参考 图.png"},
        {"a\"b.png", "a\\\"b.png"},
        {"a\\b.png", "a\\\\b.png"},
        {"x.png\"\r\nContent-Type: text/html\r\n\r\n<script>",
         "x.png\\\"%0D%0AContent-Type: text/html%0D%0A%0D%0A<script>"},
        {"end\\", "end\\\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeMultipartName(c.name), c.want) << c.name;
}

// The expected body pins the layout. Each part opens with "--" and the boundary, and fields carry
// only a name. Files add an escaped filename and a fixed octet-stream type. The body ends with the
// boundary followed by "--".
TEST(Multipart, FormLayout) {
    MultipartForm form("BOUNDARY");
    form.addField("model", "m");
    form.addFile("image[]", "a\"\r\n.png", "PNGDATA");
    EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=BOUNDARY");
    EXPECT_EQ(form.body(),
              "--BOUNDARY\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n"
              "--BOUNDARY\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"a\\\"%0D%0A.png\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\nPNGDATA\r\n"
              "--BOUNDARY--\r\n");
    // Two default-built forms get different boundaries. Their exact values are not checked.
    EXPECT_NE(MultipartForm().contentType(), MultipartForm().contentType());  // random boundaries
}

// Only trailing slashes are removed, however many. Surrounding white space is kept, so such a base
// fails parseURL later. Empty input stays empty.
TEST(BaseURL, TrailingSlashesGoWhiteSpaceStays) {
    EXPECT_EQ(trimBaseURL("https://gw.example//"), "https://gw.example");
    EXPECT_EQ(trimBaseURL("https://gw.example/api/"), "https://gw.example/api");
    EXPECT_EQ(trimBaseURL(" https://gw.example/ "), " https://gw.example/ ");
    EXPECT_EQ(trimBaseURL(""), "");
}

// queryEscape turns a space into '+' and reserved characters such as ':', '/', '?', '=' and '&'
// into %XX, while leaving letters, digits and '-' alone. pathEscape turns a space into %20 and
// encodes '/' and '?', but keeps ':', '@' and '=', which are legal inside a path segment.
TEST(Escaping, QueryAndPathComponents) {
    EXPECT_EQ(queryEscape("https://s.example/a b.png?sig=x&exp=1"),
              "https%3A%2F%2Fs.example%2Fa+b.png%3Fsig%3Dx%26exp%3D1");
    EXPECT_EQ(queryEscape("lmr-00ff"), "lmr-00ff");
    EXPECT_EQ(pathEscape("job/1 2?"), "job%2F1%202%3F");
    EXPECT_EQ(pathEscape("a:b@c=d"), "a:b@c=d");
}

// The decoders return an Error that is false on success. Null counts as absent, so "kept"
// survives. A wrong type fails with text naming the key, though fields decoded before the failure
// may already be set.
TEST(Records, DecodingIsStrictAndNullMeansAbsent) {
    User u;
    u.name = "kept";
    ASSERT_FALSE(decodeUser(json::parse(R"({"id":"u1","name":null,"credits":12.5,"checkin_streak":3})"), u));
    EXPECT_EQ(u.id, "u1");
    EXPECT_EQ(u.name, "kept");
    EXPECT_DOUBLE_EQ(u.credits, 12.5);
    EXPECT_EQ(u.checkinStreak, 3);

    Error wrong = decodeUser(json::parse(R"({"credits":"12"})"), u);
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong.text().find("credits"), std::string::npos);
    EXPECT_TRUE(decodeUser(json::parse(R"({"checkin_streak":1.5})"), u));  // integers need integer literals

    SignIn in;
    // A wrong-typed member or a non-object such as an array fails. A default-constructed json
    // value decodes without error.
    EXPECT_TRUE(decodeSignIn(json::parse(R"({"token":"t","user":"u"})"), in));
    EXPECT_TRUE(decodeSignIn(json::parse(R"([1])"), in));
    EXPECT_FALSE(decodeSignIn(json(), in));
}

// readInt accepts only integer literals within the target's range. Anything else fails, including
// 2.0, exponents and -0.0. A failure leaves the target untouched, and its text starts with "json:
// cannot unmarshal" and names the field and the type.
TEST(Records, IntegerFieldsNeedIntegerLiterals) {
    struct Case {
        const char* body;
        bool ok;
        int64_t want;
    };
    const Case cases[] = {
        {R"({"n":3})", true, 3},
        {R"({"n":-7})", true, -7},
        {R"({"n":9223372036854775807})", true, INT64_MAX},
        {R"({"n":-9223372036854775808})", true, INT64_MIN},
        {R"({"n":null})", true, 42},  // absent: the field keeps its value
        {R"({})", true, 42},
        {R"({"n":2.0})", false, 0},
        {R"({"n":1e3})", false, 0},
        {R"({"n":1E0})", false, 0},
        {R"({"n":-0.0})", false, 0},
        {R"({"n":1.5})", false, 0},
        {R"({"n":9223372036854775808})", false, 0},
        {R"({"n":"3"})", false, 0},
        {R"({"n":true})", false, 0},
        {R"({"n":[1]})", false, 0},
    };
    for (const auto& c : cases) {
        // 42 is a sentinel that must survive null, a missing key and every failed read.
        int64_t wide = 42;
        Error e = readInt(json::parse(c.body), "n", wide);
        EXPECT_EQ(!e, c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(wide, c.want) << c.body;
        } else {
            EXPECT_EQ(wide, 42) << c.body;  // a failed read leaves the field alone
            // rfind at position 0 checks that the text begins with the prefix.
            EXPECT_EQ(e.text().rfind("json: cannot unmarshal ", 0), 0u) << c.body << " " << e.text();
            EXPECT_NE(e.text().find("field n of type int"), std::string::npos) << e.text();
        }
    }
    // For an int target the range is 32-bit: 2147483648 is one past the limit and fails, and 7.0
    // fails as a non-integer literal, both leaving 5. INT32_MIN itself fits.
    int narrow = 5;
    EXPECT_TRUE(readInt(json::parse(R"({"n":2147483648})"), "n", narrow));
    EXPECT_TRUE(readInt(json::parse(R"({"n":7.0})"), "n", narrow));
    EXPECT_EQ(narrow, 5);
    ASSERT_FALSE(readInt(json::parse(R"({"n":-2147483648})"), "n", narrow));
    EXPECT_EQ(narrow, INT32_MIN);

    // Through a gateway record: a streak written as 4.0 fails the whole call.
    User u;
    // One non-integer field fails the whole record, and the error text names that key.
    Error streak = decodeUser(json::parse(R"({"id":"u","checkin_streak":4.0})"), u);
    ASSERT_TRUE(streak);
    EXPECT_NE(streak.text().find("checkin_streak"), std::string::npos);
    CreditLogPage page;
    // The same rule rejects a page total written as 1e1.
    EXPECT_TRUE(decodeCreditLogPage(json::parse(R"({"data":[],"total":1e1,"page":1})"), page));
}

// balance_after may be fractional, or null, which gives an empty optional. A null entry in data
// still becomes an item, so the size is 3.
TEST(Records, CreditLogsAcceptFractionalBalancesAndNullData) {
    CreditLogPage page;
    ASSERT_FALSE(decodeCreditLogPage(json::parse(R"({"data":[
        {"type":"redeem","title":"t","amount":12.5,"balance_after":512.5,"created_at":1700000000},
        {"type":"gift","title":"g","amount":1,"balance_after":null,"created_at":1700000001},
        null],"total":3,"page":2})"),
                                     page));
    ASSERT_EQ(page.items.size(), 3u);
    EXPECT_DOUBLE_EQ(*page.items[0].balanceAfter, 512.5);
    EXPECT_FALSE(page.items[1].balanceAfter);
    EXPECT_EQ(page.items[1].createdAt, 1700000001);
    EXPECT_EQ(page.total, 3);

    CreditLogPage empty;
    // Null data gives an empty list, and toJSON writes it as an array, not null.
    ASSERT_FALSE(decodeCreditLogPage(json::parse(R"({"data":null,"total":0,"page":0})"), empty));
    EXPECT_TRUE(empty.items.empty());
    EXPECT_TRUE(toJSON(empty)["items"].is_array());

    CreditLogPage bad;
    // A string created_at, or an object where data needs an array, fails the decode.
    EXPECT_TRUE(decodeCreditLogPage(json::parse(R"({"data":[{"created_at":"yesterday"}]})"), bad));
    EXPECT_TRUE(decodeCreditLogPage(json::parse(R"({"data":{}})"), bad));
}

// toJSON writes the gateway's snake_case keys rather than member names. The positional User
// initializer puts true and 2 into the check-in fields.
TEST(Records, PageFormsUseTheGatewayKeys) {
    Session s{User{"u1", "e@x", "n", "user", "active", 3.5, true, 2}, 3.5};
    json j = toJSON(s);
    EXPECT_EQ(j["user"]["checkin_today"], true);
    EXPECT_EQ(j["user"]["checkin_streak"], 2);
    EXPECT_EQ(j["credits"], 3.5);
    EXPECT_EQ(toJSON(CaptchaChallenge{"c1", "1 + 1 = ?"}), (json{{"id", "c1"}, {"question", "1 + 1 = ?"}}));
}

}  // namespace
}  // namespace lumora
