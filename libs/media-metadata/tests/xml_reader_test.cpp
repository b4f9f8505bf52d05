// The XML pull reader: events against expat on well-formed documents, its own rules, and its limits.
#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/result.hpp"
#include "media_metadata/xml.hpp"

namespace xml_reader_test {

using namespace media_metadata;
namespace xml = media_metadata::xml;

namespace {

// Events inside the root as lines: "S name a=v ...", "T text", "E name".
Result<std::vector<std::string>> ours(std::string_view doc) {
  std::vector<std::string> out;
  xml::Reader r(doc);
  while (true) {
    auto e = TAVRIN_TRY(r.next());
    if (e.kind == xml::EventKind::Eof) break;
    if (e.kind == xml::EventKind::Start) {
      std::string line = "S " + std::string(e.name);
      auto attrs = e.attributes(r);
      // next() gives an empty optional after the last attribute; a filled one holds either an
      // attribute or the error for a malformed one.
      while (auto a = attrs.next()) {
        if (!*a) return std::unexpected(a->error());
        auto v = TAVRIN_TRY(attrs.value(**a));
        line += " " + std::string((*a)->qname) + "=" + v;
      }
      out.push_back(line);
    } else if (e.kind == xml::EventKind::End) {
      out.push_back("E " + std::string(e.name));
    } else if (r.level() > 0) {
      // Text at level 0, such as the line break after an XML declaration, is left out because
      // expat does not pass it to its character data handler either.
      out.push_back("T " + e.text);
    }
  }
  return out;
}

// What the expat callbacks share. Expat may deliver one run of text in several calls, so text
// gathers the pieces and flush() turns them into a single "T" line, or into none when there was no
// text between two tags.
struct Expat {
  std::vector<std::string> out;
  std::string text;
  void flush() {
    if (!text.empty()) out.push_back("T " + text);
    text.clear();
  }
};

// Gives the same line format as ours(), or nullopt when expat rejects the document. Expat takes
// plain function pointers, so the lambdas capture nothing and reach the state through the user
// data pointer.
std::optional<std::vector<std::string>> expat(std::string_view doc) {
  Expat st;
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char** atts) {
        auto* s = static_cast<Expat*>(u);
        // Text read before this tag has to be written out first, or its line would come after the
        // tag's.
        s->flush();
        std::string line = std::string("S ") + name;
        // atts alternates names and values and ends with a null pointer, hence the step of 2.
        // x="1" y='two' adds " x=1 y=two".
        for (int i = 0; atts[i]; i += 2) line += std::string(" ") + atts[i] + "=" + atts[i + 1];
        s->out.push_back(line);
      },
      [](void* u, const XML_Char* name) {
        auto* s = static_cast<Expat*>(u);
        s->flush();
        s->out.push_back(std::string("E ") + name);
      });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) {
    // s is not null-terminated, so the length must be passed along.
    static_cast<Expat*>(u)->text.append(s, static_cast<std::size_t>(len));
  });
  // The final 1 marks this as the last piece of input, which makes an element left open an error.
  bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!ok) return std::nullopt;
  st.flush();
  return st.out;
}

TEST(XmlReader, AgreesWithExpatOnWellFormedDocuments) {
  // Comments, processing instructions and CDATA borders must not split text: the fifth document
  // has to give the one line "T one <two> & threefourfive". The documents with \r check that line
  // ends are normalised as expat does it.
  const std::string docs[] = {
      "<a/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a x=\"1\" y='two'><b/><c></c>text</a>",
      "\xEF\xBB\xBF<a>bom</a>",
      "<a>&lt;&gt;&amp;&apos;&quot; &#65;&#x42;&#x4e2d;&#128512;</a>",
      "<a>one<![CDATA[ <two> & ]]>three<!-- c -->four<?pi x?>five</a>",
      "<a>line\r\nbreaks\rand\nmore\r</a>",
      "<a v=\"tab\there\nline\r\nend &#9;&#10;&#13; &lt;&amp;\"/>",
      "<a v=\"it's\" w='say \"hi\"'/>",
      "<!DOCTYPE a [ <!ELEMENT a ANY> <!-- ] > --> <?x ]> ?> ]>\n<a>doc</a>",
      "<p:a xmlns:p=\"urn:x\" p:k=\"1\"><p:b xml:lang=\"en\">t</p:b></p:a>",
      "<a>\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80</a>",
      "<a>  <b>  </b>\n\t</a>",
      "<a><![CDATA[x\r\ny]]></a>",
      "<a  x = \"1\"\n\ty\t=\t'2' ></a >",
      "<!-- before --><?pi?>\n<a/>\n<!-- after -->",
      "<a>]]&gt; > '</a>",
  };
  for (const auto& d : docs) {
    auto want = expat(d);
    // Checks the table itself: a document that expat refuses is no measure for the reader.
    ASSERT_TRUE(want) << "expat rejects: " << d;
    auto got = ours(d);
    ASSERT_TRUE(got) << d << ": " << got.error().display();
    EXPECT_EQ(*got, *want) << d;
  }
}

TEST(XmlReader, RejectsWhatTheRulesRefuse) {
  struct Case {
    // error_part is a piece of the expected message, so a case fails if the document is refused
    // for some other reason.
    std::string doc, error_part;
  } cases[] = {
      {"<a></b>", "end tag </b> does not match start tag <a>"},
      {"<p:a></a>", "end tag </a> does not match start tag <p:a>"},
      {"<a x=\"1\" x=\"2\"/>", "attribute x is repeated"},
      {"<a>&nbsp;</a>", "unknown entity &nbsp;"},
      {"<a>&amp</a>", "without a reference closed by ';'"},
      {"<a>AT&T</a>", "without a reference closed by ';'"},
      {"<a>&#0;</a>", "names no valid character"},
      {"<a>&#xD800;</a>", "names no valid character"},
      {"<a>&#x110000;</a>", "names no valid character"},
      {"<a>&#99999999999999999999;</a>", "names no valid character"},
      {"<a>&#;</a>", "character reference without its closing ';'"},
      {"<a><!-- open", "comment is not closed"},
      {"<a><![CDATA[ open", "CDATA section is not closed"},
      {"<a><b>", "element <b> is not closed"},
      {"<a x=\"<\"/>", "'<' in the value of attribute x"},
      {"<a x=\"1\"y=\"2\"/>", "separated by white space"},
      {"<a x/>", "attribute x has no value"},
      {"<a x=1/>", "not quoted"},
      {"<a x=\"1/>", "start tag is not closed"},
      {"< a/>", "malformed start tag"},
      {"<a><b</a>", "'<' inside a start tag"},
      {"<a></ a>", "malformed end tag"},
      {"<a><!ELEMENT x></a>", "unexpected markup declaration"},
      {"<!DOCTYPE a [", "document type declaration is not closed"},
  };
  for (const auto& c : cases) {
    auto got = ours(c.doc);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().kind(), error::Kind::XmlError);
    EXPECT_NE(got.error().display().find(c.error_part), std::string::npos) << c.doc << ": " << got.error().display();
    EXPECT_TRUE(got.error().display().starts_with("XML error at line ")) << got.error().display();
  }
  // Lines and columns count from 1 and point at the '<' of the offending tag: two spaces precede
  // </c> on the third line, which gives column 3.
  auto e = ours("<a>\n  <b>\n  </c></a>");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "XML error at line 3, column 3: end tag </c> does not match start tag <b>");
}

TEST(XmlReader, AttributesAreLexedOneAtATime) {
  xml::Reader r("<a x=\"1\" broken y='&amp;' x=\"3\" z=\"&bogus;\"/>");
  // The start tag is returned although two of its attributes are faulty; their errors appear when
  // the attributes are walked.
  auto e = r.next();
  ASSERT_TRUE(e);
  auto attrs = e->attributes(r);
  std::vector<std::string> seen;
  while (auto a = attrs.next()) {
    if (!*a) {
      seen.push_back("error");
      // Going on after an error relies on next() having moved past the faulty attribute; otherwise
      // this loop would not end.
      continue;
    }
    seen.push_back(std::string((*a)->qname) + "=" + std::string((*a)->raw));
  }
  // The errors stand for broken, which has no value, and for the second x. raw is the undecoded
  // text, so &amp; stays as written and &bogus; raises no error here.
  EXPECT_EQ(seen, (std::vector<std::string>{"x=1", "error", "y=&amp;", "error", "z=&bogus;"}));
  // Values are normalised only on request; an unknown entity fails that value alone.
  auto again = e->attributes(r);
  // A fresh call to attributes() starts again at the first attribute.
  auto x = again.next();
  ASSERT_TRUE(x && *x);
  EXPECT_EQ(again.value(**x), "1");
  EXPECT_TRUE(e->empty_tag);
}

TEST(XmlReader, EmptyElementTagsAreToldApart) {
  xml::Reader r("<r><a/><b></b></r>");
  std::vector<std::pair<std::string, bool>> got;
  while (true) {
    auto e = r.next();
    ASSERT_TRUE(e);
    if (e->kind == xml::EventKind::Eof) break;
    got.emplace_back((e->kind == xml::EventKind::Start ? "S " : e->kind == xml::EventKind::End ? "E " : "T ") +
                         std::string(e->name),
                     e->empty_tag);
  }
  // <a/> gives a start and an end event just as <b></b> does, so code that pairs them needs no
  // special case; empty_tag is set on both events of <a/>.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"S r", false}, {"S a", true}, {"E a", true}, {"S b", false}, {"E b", false}, {"E r", false}}));
}

TEST(XmlReader, SkippingFollowsTagsOnly) {
  // Inside a skipped element attributes are not lexed and text is not decoded; tags must still match.
  xml::Reader r("<r><skip a=\"1\" a=\"2\">&bogus;<x b='&nope;'/><![CDATA[</skip>]]></skip><next/></r>");
  ASSERT_TRUE(r.next());
  auto s = r.next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "skip");
  // Called after the start event of skip has been read, it consumes everything through the
  // matching end tag. The </skip> inside the CDATA section does not count as that tag.
  ASSERT_TRUE(r.skip_element());
  auto n = r.next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "next");

  xml::Reader bad("<r><skip><x></y></skip></r>");
  ASSERT_TRUE(bad.next());
  ASSERT_TRUE(bad.next());
  // </y> closes <x>, so the mismatch is found even though the content is being skipped.
  EXPECT_FALSE(bad.skip_element());

  // A million nested elements are skipped in a loop.
  std::string deep = "<r><skip>";
  // Makes about 7 MB of tags, 3 bytes for each <d> and 4 for each </d>. A skip that called itself
  // once per level would risk running out of stack here.
  for (int i = 0; i < 1000000; ++i) deep += "<d>";
  for (int i = 0; i < 1000000; ++i) deep += "</d>";
  deep += "</skip><after/></r>";
  xml::Reader d(deep);
  ASSERT_TRUE(d.next());
  ASSERT_TRUE(d.next());
  ASSERT_TRUE(d.skip_element());
  auto after = d.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "after");
}

TEST(XmlReader, PeekLeavesTheEventForNext) {
  xml::Reader r("<r>a&amp;b<c/></r>");
  ASSERT_TRUE(r.next());
  auto p = r.peek();
  ASSERT_TRUE(p);
  // A peeked text event is already complete and decoded, and the next() below returns the same
  // text before the reader moves on to c.
  EXPECT_EQ((*p)->text, "a&b");
  auto t = r.next();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "a&b");
  auto c = r.next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "c");
}

TEST(XmlReader, Version11LineEnds) {
  // C2 85 is U+0085 and E2 80 A8 is U+2028 in UTF-8. Version 1.1 counts both as line ends, and \r
  // followed by U+0085 as a single one; in an attribute value the line end becomes a space. The
  // literals are split because a hex escape would otherwise swallow the digit after it.
  auto v11 = ours("<?xml version=\"1.1\"?><a v=\"x\xC2\x85y\">1\xC2\x85" "2\r\xC2\x85" "3\xE2\x80\xA8" "4</a>");
  ASSERT_TRUE(v11);
  EXPECT_EQ(*v11, (std::vector<std::string>{"S a v=x y", "T 1\n2\n3\n4", "E a"}));
  // In version 1.0 U+0085 is an ordinary character and stays in the text.
  auto v10 = ours("<?xml version=\"1.0\"?><a>1\xC2\x85" "2</a>");
  ASSERT_TRUE(v10);
  EXPECT_EQ(*v10, (std::vector<std::string>{"S a", "T 1\xC2\x85" "2", "E a"}));
}

TEST(XmlReader, NamespacesAndTheNilMarker) {
  xml::Reader r(
      "<r xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"urn:d\">"
      "<a i:nil=\"true\"/><b i:nil=\"1\"/><c i:nil=\"false\"/><d nil=\"true\"/>"
      "<e xmlns:j=\"http://www.w3.org/2001/XMLSchema-instance\" j:nil=\"true\"/><f k:nil=\"true\"/></r>");
  auto root = r.next();
  ASSERT_TRUE(root);
  EXPECT_EQ(r.lookup_namespace("", 1), "urn:d");
  EXPECT_EQ(r.lookup_namespace("i", 1), std::string(xml::kXsiNamespace));
  // No declaration binds k, so the lookup gives nullopt, while xml below is bound without being
  // declared.
  EXPECT_EQ(r.lookup_namespace("k", 1), std::nullopt);
  EXPECT_EQ(r.lookup_namespace("xml", 1), "http://www.w3.org/XML/1998/namespace");
  std::vector<bool> nil;
  while (true) {
    auto e = r.next();
    ASSERT_TRUE(e);
    if (e->kind == xml::EventKind::Eof) break;
    if (e->kind == xml::EventKind::Start) nil.push_back(r.is_nil(*e));
  }
  // The marker is recognised by namespace, not by prefix. a and b count, with "true" and "1"; c
  // says false; d has no prefix, and the default namespace does not apply to attributes; e binds j
  // on its own tag; the prefix of f is unbound. The root was read before the loop and is not in
  // the list.
  EXPECT_EQ(nil, (std::vector<bool>{true, true, false, false, true, false}));
}

TEST(XmlReader, DefinesNoEntityAndFetchesNothing) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol9 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><lolz>&lol9;</lolz>";
  // Expanded, &lol9; would become 10 times 10, or 100, copies of &lol;. The declarations are
  // passed over instead, so the first reference fails as an unknown entity.
  auto a = ours(laughs);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().display().find("unknown entity &lol9;"), std::string::npos);
  // An entity that names a file fails in the same way, so none of that file's text can reach the
  // result.
  auto b = ours("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().display().find("unknown entity &x;"), std::string::npos);
}

}  // namespace

}  // namespace xml_reader_test
