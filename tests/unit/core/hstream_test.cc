/*
 * Feeds markup to HTMLStream in pieces of various sizes and compares the node tree and tag
 * callbacks, rendered as text, with expected strings or with another run over the same bytes. The
 * common path is parse_pieces: it registers the recorder, adds the pieces, ends the stream with a
 * null Add and renders the tree while the stream still exists. The end call matters because the
 * parser can hold back trailing input until then. Other tests drive a stream directly to look at
 * its state before the end call, the depth cap, registration, and large or random input.
 */
#include "hstream.h"
#include "log_capture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The list-and-tree as one text: text nodes quoted, tags by name ("?" when
// the tag had no name), children in parentheses.
std::string tree_text(const htmlstream_node* node) {
    std::string out;
    for (; node; node = node->next) {
        if (!out.empty()) out += ",";
        if (node->text)
            out += "'" + std::string(node->text) + "'";
        else if (node->tag)
            out += node->tag->name;
        else
            out += "?";
        // Children follow their own node in parentheses, so a node b holding the text x prints as
        // b('x'), while the same two as siblings print as b,'x'.
        if (node->children) out += "(" + tree_text(node->children) + ")";
    }
    return out;
}

std::string tag_text(const htmlstream_tag* tag) {
    // A tag without a name parses to a null pointer, which needs a printable form for the
    // comparisons.
    if (!tag) return "NULL";
    std::string out = tag->name;
    out += " [";
    for (const htmlstream_attribute* a = tag->attributes; a; a = a->next)
        out += std::string(a->name) + "=" + a->value + (a->next ? ";" : "");
    return out + "]";
}

// Records every announced tag with its attributes.
void record_tag(HTMLStream*, htmlstream_node* node, void* data) {
    // The tag is turned into text at once, so the record stays valid after the stream and its
    // nodes are gone. The data pointer must be the vector given to Callback, and it has to outlive
    // the Add calls.
    static_cast<std::vector<std::string>*>(data)->push_back(tag_text(node->tag));
}

struct Parsed {
    std::string tree;
    std::vector<std::string> announced;
};

// Feeds the document in the given pieces, then ends it.
Parsed parse_pieces(const std::string& doc, const std::vector<size_t>& cuts) {
    // Cuts are byte offsets in ascending order, none past the end of doc, since cut - from would
    // wrap otherwise. For "<a>x" with cuts {1} the stream receives "<", then "a>x", then the end
    // call. With no cuts the whole document goes in as one piece.
    Parsed out;
    HTMLStream stream;
    for (const char* name : {"a", "b", "img", "p"}) stream.Callback(name, record_tag, &out.announced);
    size_t from = 0;
    for (size_t cut : cuts) {
        stream.Add(doc.data() + from, static_cast<unsigned>(cut - from));
        from = cut;
    }
    stream.Add(doc.data() + from, static_cast<unsigned>(doc.size() - from));
    stream.Add(nullptr, 0);
    out.tree = tree_text(stream.root);
    return out;
}

Parsed parse_whole(const std::string& doc) { return parse_pieces(doc, {}); }

// Height of the subtree below node's list, in levels.
int levels(const htmlstream_node* node) {
    int deepest = 0;
    for (; node; node = node->next) {
        // An empty list has height 0, so a leaf counts 1 and a(b),c gives 2. Siblings are looped
        // over and only children recurse, which keeps the stack use tied to depth rather than to
        // document length.
        int below = 1 + levels(node->children);
        if (below > deepest) deepest = below;
    }
    return deepest;
}

// Every child points at its parent, and prev/next agree.
void check_links(const htmlstream_node* first, const htmlstream_node* parent) {
    const htmlstream_node* prev = nullptr;
    for (const htmlstream_node* n = first; n; prev = n, n = n->next) {
        // ASSERT leaves only the current call of this helper. The callers carry on, but the test
        // is still marked as failed.
        ASSERT_EQ(n->prev, prev);
        ASSERT_EQ(n->parent, parent);
        check_links(n->children, n);
    }
}

struct TreeCase {
    const char* what;
    std::string doc;
    const char* tree;
};

// A matching close moves the matched node and everything after it under the node just before the
// match. In "<x><a><b><c>t</c></b></a>" the first close puts c and 't' under b, the next puts b
// under a, and the last puts a under x. A first node has nothing before it, so "<p>ab</p>" stays
// flat.
const TreeCase tree_cases[] = {
    {"close without a node before its match changes nothing", "<p>ab</p>", "p,'ab'"},
    {"a close nests its run under the node before the match", "<div><b>x</b>y", "div(b,'x'),'y'"},
    {"document without markup is one text run", "plain text, no tags at all", "'plain text, no tags at all'"},
    {"blank runs are dropped", "<a> \n\t <b>", "a,b"},
    {"a comment stays part of the next run and makes no tag", "<p><!-- <b> --><i>zzzz",
     "p,'<!-- <b> -->',i,'zzzz'"},
    {"a comment after the last marker is read as markup at the end", "<p><!-- <b> -->",
     "p,'!-- ',b,' -->'"},
    {"runs split by stray markers join one text node", "<i>x<y<z", "i,'xyz'"},
    {"a close matches a longer name it begins", "<q><br>t</b>", "q(br,'t')"},
    {"close names compare without case", "<q><B>t</b>", "q(B,'t')"},
    {"a close when the node before is already a parent changes nothing", "<q><r></r><s>t</s>", "q(r),s,'t'"},
    {"unterminated tag at the end becomes text", "<i>x<b", "i,'xb'"},
    {"a tag without a name still makes a node", "<i><>x", "i,?,'x'"},
    {"greater-than outside a tag is text", "<i>1 > 0", "i,'1 > 0'"},
    {"closing names include slash and bang", "<!DOCTYPE html><br/>", "!DOCTYPE,br/"},
    {"comment opened right at the end waits for the end call", "<i>x<!--", "i,'x!--'"},
    {"unterminated comment swallows what follows until the end", "<i>x<!-- <b> y", "i,'x!-- ',b,' y'"},
    {"the comment end needs a dash before it", "<i><!-- a > <b> --> c<p>more", "i,'<!-- a > <b> --> c',p,'more'"},
    {"nested closes in turn", "<x><a><b><c>t</c></b></a>", "x(a(b(c,'t')))"},
    {"a leading marker keeps its run from the first byte", "<<p>", "'<',p"},
};

}  // namespace

TEST(HTMLStreamTree, BuildsTheListAndTree) {
    for (const TreeCase& c : tree_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_whole(c.doc).tree, c.tree);
    }
}

TEST(HTMLStreamTree, EveryWayOfSplittingGivesTheSameTreeAndCallbacks) {
    std::vector<std::string> docs;
    for (const TreeCase& c : tree_cases) docs.push_back(c.doc);
    // These add comments, quoted attribute values and several announced tags, so that cuts also
    // fall inside a comment marker or between a tag's name and its attributes.
    docs.push_back("x<!-- <b> --><i>yyyy");
    docs.push_back("<a href=\"one\">1</a><p><img src=\"i.png\" alt=\"x y\"><b>bold</b></p><!-- <a> -->tail");
    docs.push_back("a->b<!-- <i> --><b>c</b>");
    docs.push_back("<a x=\"<!--\"><b>-->");
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc);
        Parsed whole = parse_whole(doc);
        // Cuts run from 1 to size - 1, so neither piece is empty. The four bytes of "<<p>" are
        // tried with cuts at 1, 2 and 3.
        for (size_t cut = 1; cut < doc.size(); cut++) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            Parsed split = parse_pieces(doc, {cut});
            ASSERT_EQ(split.tree, whole.tree);
            ASSERT_EQ(split.announced, whole.announced);
        }
        // Using every offset as a cut gives pieces of one byte each, the hardest case for state
        // carried from one Add to the next.
        std::vector<size_t> every_byte;
        for (size_t cut = 1; cut < doc.size(); cut++) every_byte.push_back(cut);
        Parsed bytewise = parse_pieces(doc, every_byte);
        EXPECT_EQ(bytewise.tree, whole.tree);
        EXPECT_EQ(bytewise.announced, whole.announced);
    }
}

TEST(HTMLStreamTree, LessThanAmongTheLastFourBytesWaitsForMoreData) {
    HTMLStream stream;
    stream.Add("<i>abc<b>", 9);
    // The last marker is at offset 6 of 9, inside the final four bytes. The text before it is not
    // yet a node either, because its run ends at that marker; both appear with the end call.
    EXPECT_EQ(tree_text(stream.root), "i");
    stream.Add(nullptr, 0);
    EXPECT_EQ(tree_text(stream.root), "i,'abc',b");
}

TEST(HTMLStreamTree, NestingStopsAtTheDepthCapAndIsLoggedOncePerCall) {
    std::string doc;
    for (int k = 1; k <= 70; k++) doc += "<t" + std::to_string(k) + ">";
    for (int k = 70; k >= 1; k--) doc += "</t" + std::to_string(k) + ">";
    LogCapture log;
    // Only the difference is checked, so matching lines captured earlier cannot affect the result.
    int before = log.count("HTML nesting limit 64 reached");
    HTMLStream stream;
    stream.Add(doc.data(), static_cast<unsigned>(doc.size()));
    stream.Add(nullptr, 0);
    // The closes of t5 down to t2 would each nest deeper and are refused too, yet they share a
    // single log line.
    EXPECT_EQ(log.count("HTML nesting limit 64 reached") - before, 1);
    // t6 is the last close that nests: t5 becomes its parent, 65 deep.
    htmlstream_node* node = stream.root;
    for (int k = 1; k < 5; k++) node = node->next;
    ASSERT_TRUE(node && node->tag);
    EXPECT_STREQ(node->tag->name, "t5");
    // Depth counts the levels below a node: t6 to t70 make 65. The levels helper also counts t5
    // itself, hence 66 on the next line.
    EXPECT_EQ(node->depth, 65);
    EXPECT_EQ(levels(stream.root), 66);
    check_links(stream.root, nullptr);
}

TEST(HTMLStreamTree, DeepHostileNestingStaysBounded) {
    // Every close nests one more level until the cap stops it.
    std::string doc;
    for (int k = 0; k < 5000; k++) doc += "<x><y></y>";
    HTMLStream stream;
    stream.Add(doc.data(), static_cast<unsigned>(doc.size()));
    stream.Add(nullptr, 0);
    // The slack of 2 matches the test above, where a limit of 64 ends with 66 levels: one for the
    // last nesting that was still allowed and one for the parent node itself.
    EXPECT_LE(levels(stream.root), HTMLSTREAM_MAX_DEPTH + 2);
    check_links(stream.root, nullptr);
}

TEST(HTMLStreamCallback, FirstRegistrationStaysAndTagsAreAnnouncedAsTheyOpen) {
    std::vector<std::string> first, second;
    HTMLStream stream;
    EXPECT_EQ(stream.Callback("a", record_tag, &first), 1);
    // A refused registration returns 0 and leaves the first data pointer in place, so the second
    // vector must stay empty.
    EXPECT_EQ(stream.Callback("a", record_tag, &second), 0);
    stream.Add("<a href=\"/x\">link</a><A href=\"/y\"> ", 35);
    // The announcement arrives during the first Add, before the end call, with its attributes
    // already parsed.
    EXPECT_EQ(first, std::vector<std::string>({"a [href=/x]"}));
    stream.Add(nullptr, 0);
    EXPECT_TRUE(second.empty());
    // "A" and "a" fall in different buckets of the 16: only the written form is announced.
    EXPECT_EQ(first.size(), 1u);
}

TEST(HTMLStreamCallback, StreamWithoutCallbacksBuildsItsTreeAlone) {
    HTMLStream stream;
    stream.Add("<a>x", 4);
    stream.Add(nullptr, 0);
    // The table pointer stays null when nothing was registered, so opening a tag must work without
    // a lookup table.
    EXPECT_EQ(stream.callbacks, nullptr);
    EXPECT_EQ(tree_text(stream.root), "a,'x'");
}

TEST(HTMLStreamTagParse, TokensAttributesAndQuotes) {
    // Spaces and equals signs both separate tokens. The first token is the name and the rest are
    // paired as attribute and value, with an unpaired last one dropped: "input checked name v"
    // gives checked=name and loses v.
    struct Case {
        const char* what;
        std::string tag;
        const char* parsed;
    } cases[] = {
        {"quoted value keeps its spaces", "<a href=\"x y\">", "a [href=x y]"},
        {"a bare token takes the next as its value", "<input checked name=\"v\">", "input [checked=name]"},
        {"single quotes are ordinary bytes", "<img src='a b'>", "img [src='a]"},
        {"two attributes", "<a b=c d=e>", "a [b=c;d=e]"},
        {"a quoted name", "<\"q r\" s=t>", "q r [s=t]"},
        {"tabs are not separators", "<a\thref=x>", "a\thref []"},
        {"an unterminated quote drops its value", "<a x=\"open>", "a []"},
        {"name only", "<br/>", "br/ []"},
        {"equals inside quotes stays in the value", "<a q=\"k=v\">", "a [q=k=v]"},
        {"no name", "<>", "NULL"},
        {"blank", "< = >", "NULL"},
        {"one byte", "<", "NULL"},
        {"case kept", "<DiV Id=A>", "DiV [Id=A]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        htmlstream_tag* tag = htmlstream_tag_parse(c.tag.data(), static_cast<unsigned>(c.tag.size()));
        EXPECT_EQ(tag_text(tag), c.parsed);
        // The caller owns the parsed tag. Some rows yield a null pointer, so the free function has
        // to accept one.
        htmlstream_tag_free(tag);
    }
    EXPECT_EQ(htmlstream_tag_parse(nullptr, 0), nullptr);
    // Length 0 must return before the first byte is looked at, even when the pointer is valid.
    EXPECT_EQ(htmlstream_tag_parse("<", 0), nullptr);
}

TEST(HTMLStreamHostile, LargeUnterminatedAndRandomInputNeverBreaks) {
    struct Case {
        const char* what;
        std::string doc;
    } cases[] = {
        {"huge attribute value", "<a href=\"" + std::string(1 << 20, 'v') + "\">x"},
        {"huge unterminated tag", "<a " + std::string(1 << 20, 'k')},
        {"unterminated comment", "<!--" + std::string(1 << 18, '<')},
        {"only markers", std::string(1 << 16, '<')},
        {"only closes", std::string(1 << 12, '<') + std::string(1 << 12, '>')},
        {"NUL bytes", std::string("<a>x\0y<b\0>\0", 11)},
        {"closes without names", "<a><b></></></>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HTMLStream stream;
        // Feeding 4096 bytes at a time makes large documents cross many Add calls, with a shorter
        // last piece where the size is not a multiple.
        for (size_t from = 0; from < c.doc.size(); from += 4096) {
            size_t n = std::min<size_t>(4096, c.doc.size() - from);
            stream.Add(c.doc.data() + from, static_cast<unsigned>(n));
        }
        stream.Add(nullptr, 0);
        // Size counts bytes, so embedded NULs are included and the end call adds nothing. The NUL
        // row passes its length of 11 explicitly because a plain C string would end at the first
        // zero byte.
        EXPECT_EQ(stream.text.size, c.doc.size());
        check_links(stream.root, nullptr);
    }
    // A fixed seed yields the same documents on every run, so a failure can be reproduced.
    std::mt19937 random(2024);
    const char alphabet[] = "<>/!-=\" ab\n";
    for (int round = 0; round < 200; round++) {
        std::string doc;
        int length = static_cast<int>(random() % 400);
        // The subtraction leaves out the terminating NUL of the alphabet array.
        for (int k = 0; k < length; k++) doc += alphabet[random() % (sizeof alphabet - 1)];
        SCOPED_TRACE(doc);
        Parsed whole = parse_whole(doc);
        // An empty document would make the modulo divide by zero. A cut of 0 is allowed and sends
        // an empty first piece with a non-null pointer, which must not act as the end call.
        size_t cut = doc.empty() ? 0 : random() % doc.size();
        Parsed split = parse_pieces(doc, {cut});
        ASSERT_EQ(split.tree, whole.tree);
        ASSERT_EQ(split.announced, whole.announced);
    }
}

TEST(HTMLStreamHostile, ClosesThatWalkFarStopNestingOnceTheAllowanceIsSpent) {
    // Each close walks back over every open node to an element that cannot
    // take children: without an allowance this is quadratic in the body.
    std::string attack = "<q><r></r><a>";
    for (int k = 0; k < 40000; k++) attack += "<b>";
    // The node before a is q, which already has the child r, so these closes change nothing
    // however far they walk. Unlimited, 40000 closes over 40000 nodes would take 1.6 billion
    // steps.
    for (int k = 0; k < 40000; k++) attack += "</a>";
    Parsed whole = parse_whole(attack);
    Parsed split = parse_pieces(attack, {attack.size() / 3, attack.size() / 2});
    // The allowance must run out at the same point however the input is cut, or the two trees
    // would differ.
    EXPECT_EQ(split.tree, whole.tree);
    EXPECT_EQ(whole.tree.substr(0, 8), "q(r),a,b");
    // An ordinary page stays well inside the allowance.
    std::string page = "<z><body>";
    // Every sixth round adds a close that matches nothing and walks the whole list, 500 in all and
    // roughly 1.5 million steps together.
    for (int k = 0; k < 3000; k++) page += "<br>t" + std::to_string(k) + (k % 6 ? "" : "</nomatch>");
    page += "</body>";
    HTMLStream stream;
    stream.Add(page.data(), static_cast<unsigned>(page.size()));
    stream.Add(nullptr, 0);
    ASSERT_NE(stream.root, nullptr);
    EXPECT_STREQ(stream.root->tag->name, "z");
    ASSERT_NE(stream.root->children, nullptr);
    // Finding body under z proves that the final close could still nest after all those fruitless
    // walks.
    EXPECT_STREQ(stream.root->children->tag->name, "body");
}

TEST(HTMLStreamHostile, LongTextArrivingInSmallPiecesIsKeptWhole) {
    HTMLStream stream;
    std::string expected;
    for (int k = 0; k < 20000; k++) {
        // Each piece ends in a stray marker, so the text run is interrupted 20000 times. The
        // markers are dropped and the bytes between them must still end up in one node.
        stream.Add("x<", 2);
        expected += "x";
    }
    stream.Add(nullptr, 0);
    ASSERT_NE(stream.root, nullptr);
    EXPECT_EQ(stream.root->next, nullptr);
    EXPECT_EQ(std::string(stream.root->text), expected);
}
