// Pasted proxy nodes: each text of the table against the whole list of nodes
// (ids aside) and errors it must give.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "proxy/parse.h"

namespace talvi::proxy {
namespace {

struct ParseCase {
  std::string name;
  std::string text;
  std::vector<Node> nodes;  // ids left empty
  std::vector<std::string> errors;
};

std::string describe(const std::vector<Node>& nodes) {
  Json list = Json::array();
  for (const Node& node : nodes) list.push_back(node_to_json(node));
  return list.dump(1, ' ', false, Json::error_handler_t::replace);
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesTheseNodesAndErrors) {
  const ParseCase& c = GetParam();
  ParsedNodes parsed = parse_nodes(c.text);
  static const std::regex kId("n[0-9a-f]{10}");
  for (Node& node : parsed.nodes) {
    EXPECT_TRUE(std::regex_match(node.id, kId)) << node.id;
    node.id.clear();
  }
  EXPECT_EQ(parsed.nodes, c.nodes) << "got " << describe(parsed.nodes) << "\nwant " << describe(c.nodes);
  EXPECT_EQ(parsed.errors, c.errors);
  for (const std::string& error : parsed.errors) EXPECT_TRUE(utf8_valid(error)) << error;
}

const std::string k39 = "vmess://" + std::string(31, 'a');

INSTANTIATE_TEST_SUITE_P(
    Links, ParseTable,
    ::testing::Values(
        ParseCase{"empty", "", {}, {}},
        ParseCase{"comments_and_sections", "# 节点\n; note\n[Proxy]\n// x\n   \n\r\n", {}, {}},
        ParseCase{"surge_direct", "[Proxy]\nDIRECT = direct\n", {}, {"DIRECT = direct…：Surge 配置行字段不足"}},
        ParseCase{"vmess", "vmess://eyJ2IjoiMiJ9", {}, {"vmess://eyJ2IjoiMiJ9…：暂不支持 vmess:// 链接"}},
        // The Base64 user part and the same user part written plainly give one node.
        ParseCase{"ss_sip002_base64_and_plain",
                  "ss://YWVzLTI1Ni1nY206cGEgc3NAdw==@192.0.2.1:8388/?x=1#My%20Node\n"
                  "ss://AES-256-GCM:pa%20ss%40w@192.0.2.1:8388#My+Node",
                  {{.name = "My Node", .kind = "ss", .server = "192.0.2.1", .port = 8388, .password = "pa ss@w",
                    .method = "aes-256-gcm"},
                   {.name = "My Node", .kind = "ss", .server = "192.0.2.1", .port = 8388, .password = "pa ss@w",
                    .method = "aes-256-gcm"}},
                  {}},
        // URL-safe Base64 with its padding percent-encoded.
        ParseCase{"ss_urlsafe_escaped_padding",
                  "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTphP2I-Y34%3D@h.example:443",
                  {{.name = "h.example:443", .kind = "ss", .server = "h.example", .port = 443, .password = "a?b>c~",
                    .method = "chacha20-ietf-poly1305"}},
                  {}},
        ParseCase{"ss_whole_base64",
                  "ss://YWVzLTEyOC1nY206cEBzc0AxOTIuMC4yLjE6ODM4OA==#%E9%A6%99%E6%B8%AF%20%F0%9F%87%AD%F0%9F%87%B0",
                  {{.name = "香港 🇭🇰", .kind = "ss", .server = "192.0.2.1", .port = 8388, .password = "p@ss",
                    .method = "aes-128-gcm"}},
                  {}},
        ParseCase{"ss_2022_key_keeps_plus",
                  "ss://2022-blake3-aes-128-gcm:Zm9v+YmFy/YmF6cXV4eA==@[2001:db8::1]:8443#香港01",
                  {{.name = "香港01", .kind = "ss", .server = "2001:db8::1", .port = 8443,
                    .password = "Zm9v+YmFy/YmF6cXV4eA==", .method = "2022-blake3-aes-128-gcm"}},
                  {}},
        ParseCase{"ss_errors",
                  "ss://!!!@h:1\n"
                  "ss://bm9jb2xvbg==@h:1\n"
                  "ss://!!!\n"
                  "ss://bm9jb2xvbg==\n"
                  "ss://YWVzLTEyOC1nY206cGFzcw@h:1/?plugin=obfs-local%3Bobfs%3Dhttp#n\n"
                  "ss://rc4-md5:pw@h:1\n"
                  "ss://aes-128-gcm:pw@h",
                  {},
                  {"ss://!!!@h:1…：ss 链接用户信息无法解码", "ss://bm9jb2xvbg==@h:1…：ss 链接缺少加密方式或密码",
                   "ss://!!!…：ss 链接无法解码", "ss://bm9jb2xvbg==…：ss 链接格式错误",
                   "ss://YWVzLTEyOC1nY206cGFzcw@h:1/?plugin=…：暂不支持 Shadowsocks 插件（obfs-local）",
                   "ss://rc4-md5:pw@h:1…：不支持的加密方式「rc4-md5」。支持：2022-blake3-aes-128-gcm、"
                   "2022-blake3-aes-256-gcm、2022-blake3-chacha20-poly1305、aes-128-gcm、aes-256-gcm、"
                   "chacha20-ietf-poly1305。（aes-256-cfb、rc4-md5 等旧的流加密已不安全，不再支持）",
                   "ss://aes-128-gcm:pw@h…：缺少端口：h"}},
        ParseCase{"trojan_ipv6_peer_insecure",
                  "trojan://a+b/c=@[2001:db8::1]:443?peer=sni.example&allowInsecure=1\n"
                  "TROJAN://p@ss%25@t.example:443/?sni=%FF&sni=s.example&type=tcp&insecure=yes#%FF\n"
                  "trojan://pw@t.example:+443?type=#a%00b%01\n",
                  {{.name = "2001:db8::1:443", .kind = "trojan", .server = "2001:db8::1", .port = 443,
                    .password = "a+b/c=", .sni = "sni.example", .skip_cert_verify = true},
                   {.name = "t.example:443", .kind = "trojan", .server = "t.example", .port = 443, .password = "p@ss%",
                    .sni = "s.example", .skip_cert_verify = true},
                   {.name = std::string("a\0b\x01", 4), .kind = "trojan", .server = "t.example", .port = 443,
                    .password = "pw"}},
                  {}},
        ParseCase{"trojan_transport",
                  "trojan://pw@t.example:443?type=ws&host=x#ws",
                  {},
                  {"trojan://pw@t.example:443?type=ws&host=x…：暂不支持 Trojan 的 ws 传输方式（仅支持 TCP+TLS）"}},
        ParseCase{"socks_credentials",
                  "socks5://u@192.0.2.9:1080\n"
                  "socks5h://u%40x:p+q@192.0.2.9:1080?ignored=1#S\n"
                  "socks://dTpw@[::1]:1080\n"
                  "socks5://%FF:%FE@h:1",
                  {{.name = "192.0.2.9:1080", .kind = "socks5", .server = "192.0.2.9", .port = 1080},
                   {.name = "S", .kind = "socks5", .server = "192.0.2.9", .port = 1080, .username = "u@x",
                    .password = "p+q"},
                   {.name = "::1:1080", .kind = "socks5", .server = "::1", .port = 1080, .username = "u",
                    .password = "p"},
                   {.name = "h:1", .kind = "socks5", .server = "h", .port = 1, .username = "%FF", .password = "%FE"}},
                  {}},
        ParseCase{"naive",
                  "https://user:pa+ss@n.example:443#N\n"
                  "NAIVE+HTTPS://u:p@n.example:8443?sni=s.example&insecure=1\n"
                  "naive://n.example:443\n"
                  "naive+quic://u:p@n.example:443",
                  {{.name = "N", .kind = "naive", .server = "n.example", .port = 443, .username = "user",
                    .password = "pa+ss"},
                   {.name = "n.example:8443", .kind = "naive", .server = "n.example", .port = 8443, .username = "u",
                    .password = "p", .sni = "s.example", .skip_cert_verify = true},
                   {.name = "n.example:443", .kind = "naive", .server = "n.example", .port = 443}},
                  {"naive+quic://u:p@n.example:443…：暂不支持 NaiveProxy 的 QUIC 模式，请改用 naive+https"}},
        ParseCase{"ports_and_addresses",
                  "trojan://pw@192.0.2.1:70000\n"
                  "trojan://pw@192.0.2.1\n"
                  "trojan://pw@192.0.2.1:4294967739\n"
                  "trojan://pw@192.0.2.1:65536\n"
                  "trojan://pw@192.0.2.1:-1\n"
                  "trojan://pw@192.0.2.1:\n"
                  "trojan://pw@[::1]\n"
                  "trojan://pw@:443\n"
                  "trojan://pw@[]:443\n"
                  "trojan://pw@2001:db8::1:8443\n"
                  "trojan://pw@192.0.2.1:0//",
                  {{.name = "2001:db8::1:8443", .kind = "trojan", .server = "2001:db8::1", .port = 8443,
                    .password = "pw"},
                   {.name = "192.0.2.1:0", .kind = "trojan", .server = "192.0.2.1", .port = 0, .password = "pw"}},
                  {"trojan://pw@192.0.2.1:70000…：端口无效：70000", "trojan://pw@192.0.2.1…：缺少端口：192.0.2.1",
                   "trojan://pw@192.0.2.1:4294967739…：端口无效：4294967739",
                   "trojan://pw@192.0.2.1:65536…：端口无效：65536", "trojan://pw@192.0.2.1:-1…：端口无效：-1",
                   "trojan://pw@192.0.2.1:…：端口无效：", "trojan://pw@[::1]…：地址格式错误",
                   "trojan://pw@:443…：缺少服务器地址", "trojan://pw@[]:443…：缺少服务器地址"}},
        ParseCase{"surge_lines",
                  "[Proxy]\n"
                  "香港 = ss, 192.0.2.1, 8388, encrypt-method=AES-256-GCM, password=\"pw\", sni=ignored\n"
                  "T = trojan, t.example, 443, password=p=w, sni=s.example, skip-cert-verify=true, ws=false\n"
                  "S = socks5, 192.0.2.9, 1080, user, pass, sni=ignored, skip-cert-verify=true\n"
                  "S2 = socks5, 192.0.2.9, 1080, username=u, password=p\n"
                  "H = HTTPS, [2001:db8::2], +443, u, p, sni=s.example, skip-cert-verify=1\n"
                  " = ss, h, 1, encrypt-method=aes-128-gcm, password=p\n",
                  {{.name = "香港", .kind = "ss", .server = "192.0.2.1", .port = 8388, .password = "pw",
                    .method = "aes-256-gcm"},
                   {.name = "T", .kind = "trojan", .server = "t.example", .port = 443, .password = "p=w",
                    .sni = "s.example", .skip_cert_verify = true},
                   {.name = "S", .kind = "socks5", .server = "192.0.2.9", .port = 1080, .username = "user",
                    .password = "pass"},
                   {.name = "S2", .kind = "socks5", .server = "192.0.2.9", .port = 1080, .username = "u",
                    .password = "p"},
                   {.name = "H", .kind = "naive", .server = "2001:db8::2", .port = 443, .username = "u",
                    .password = "p", .sni = "s.example", .skip_cert_verify = true},
                   {.name = "h:1", .kind = "ss", .server = "h", .port = 1, .password = "p", .method = "aes-128-gcm"}},
                  {}},
        ParseCase{"surge_errors",
                  "not a surge line\n"
                  "A = ss, h\n"
                  "B = socks5-tls, h, 443\n"
                  "C = VMess, h, 443\n"
                  "D = ss, h, 1, encrypt-method=aes-128-gcm, password=p, obfs=http\n"
                  "E = trojan, h, 443, password=p, ws=TRUE\n"
                  "F = ss, h, 99999, obfs=http\n"
                  "G = ss, h, 1, password=p",
                  {},
                  {"not a surge line…：不是 Surge 配置行", "A = ss, h…：Surge 配置行字段不足",
                   "B = socks5-tls, h, 443…：暂不支持 socks5-tls", "C = VMess, h, 443…：暂不支持 Surge 的 vmess 类型",
                   "D = ss, h, 1, encrypt-method=aes-128-gcm…：暂不支持 Shadowsocks obfs 混淆",
                   "E = trojan, h, 443, password=p, ws=TRUE…：暂不支持 Trojan over WebSocket",
                   "F = ss, h, 99999, obfs=http…：端口无效：99999",
                   "G = ss, h, 1, password=p…：不支持的加密方式「」。支持：2022-blake3-aes-128-gcm、"
                   "2022-blake3-aes-256-gcm、2022-blake3-chacha20-poly1305、aes-128-gcm、aes-256-gcm、"
                   "chacha20-ietf-poly1305。（aes-256-cfb、rc4-md5 等旧的流加密已不安全，不再支持）"}},
        // A subscription: links joined by CRLF, Base64, wrapped at 76 columns.
        ParseCase{"subscription_blob",
                  "c3M6Ly9ZV1Z6TFRFeU9DMW5ZMjA2Y0dGemN3QDE5Mi4wLjIuMTo4Mzg4I0ENCnRyb2phbjovL3B3\r\n"
                  "QHQuZXhhbXBsZTo0NDMjQg0Kc29ja3M1Oi8vdTpwQDE5Mi4wLjIuOToxMDgwI0MNCg==\r\n",
                  {{.name = "A", .kind = "ss", .server = "192.0.2.1", .port = 8388, .password = "pass",
                    .method = "aes-128-gcm"},
                   {.name = "B", .kind = "trojan", .server = "t.example", .port = 443, .password = "pw"},
                   {.name = "C", .kind = "socks5", .server = "192.0.2.9", .port = 1080, .username = "u",
                    .password = "p"}},
                  {}},
        // Decodes, but not to UTF-8: read as written, line by line.
        ParseCase{"blob_not_utf8", "c3M6Ly9h/w==", {}, {"c3M6Ly9h/w==…：Surge 配置行字段不足"}},
        ParseCase{"blob_without_links", "aGVsbG8gd29ybGQ=", {}, {"aGVsbG8gd29ybGQ=…：Surge 配置行字段不足"}},
        // The cut counts characters: the 40th is a whole "中", and control
        // characters and bytes that are not UTF-8 stay readable.
        ParseCase{"error_texts",
                  k39 + "中文字\n"
                  "\x01\x02 = x\n"
                  "trojan://pw@h:443#a\xff" "b\n"
                  "\xe4\xb8 = y",
                  {{.name = "a\xef\xbf\xbd" "b", .kind = "trojan", .server = "h", .port = 443, .password = "pw"}},
                  {k39 + "中…：暂不支持 vmess:// 链接", "\x01\x02 = x…：Surge 配置行字段不足",
                   "\xef\xbf\xbd\xef\xbf\xbd = y…：Surge 配置行字段不足"}}),
    [](const auto& info) { return info.param.name; });

TEST(ParseNodes, SameLinkTwiceGivesTwoIds) {
  ParsedNodes parsed = parse_nodes("trojan://pw@t.example:443#T\ntrojan://pw@t.example:443#T");
  ASSERT_EQ(parsed.nodes.size(), 2u);
  EXPECT_NE(parsed.nodes[0].id, parsed.nodes[1].id);
}

TEST(ParseNodes, DecodingRules) {
  struct PercentCase {
    std::string text;
    PlusSign plus;
    std::optional<std::string> expected;
  };
  for (const auto& [text, plus, expected] : std::vector<PercentCase>{
           {"a%20b+c", PlusSign::kKeep, "a b+c"},
           {"a%20b+c", PlusSign::kPlusIsSpace, "a b c"},
           {"100%", PlusSign::kKeep, "100%"},
           {"%4", PlusSign::kKeep, "%4"},
           {"%zz%e4%B8%ad", PlusSign::kKeep, "%zz中"},
           {"%FF", PlusSign::kKeep, std::nullopt},
           {"%C0%80", PlusSign::kKeep, std::nullopt},
       })
    EXPECT_EQ(percent_decode(text, plus), expected) << text;

  struct Base64Case {
    std::string text;
    std::optional<std::string> expected;
  };
  for (const auto& [text, expected] : std::vector<Base64Case>{
           {" YWJj ", "abc"},
           {"YQ", "a"},
           {"YWJj=!!", "abc"},
           {"-_-_", std::nullopt},  // decodes to FB FF BF, which is not UTF-8
           {"Pz8-", "??>"},
           {"Pz8+", "??>"},
           {"Y Q", std::nullopt},
           {"YW%3D", std::nullopt},
           {"", ""},
       })
    EXPECT_EQ(lenient_base64(text), expected) << text;
}

}  // namespace
}  // namespace talvi::proxy
