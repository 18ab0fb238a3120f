// The texts of an answer request: fixed prose, the blocks chosen by what the
// answer has, and the escaping that keeps material inside its section.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/client/prompt.h"

using namespace app;
using namespace app::ai;

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QUORVINEL_TEST_DATA) + "/answer_prompt/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(PromptTexts, FixedTextsMatchTheirFixturesByteForByte) {
    EXPECT_EQ(kInstructions, fixture("instructions.txt"));
    EXPECT_EQ(kInstructions.size(), 2110u);
    EXPECT_EQ(kNoMaterialCaveat, fixture("no_material_caveat.txt"));
    EXPECT_EQ(kNoMaterialCaveat.size(), 381u);
    EXPECT_EQ(kWebNote, fixture("web_note.txt"));
    EXPECT_EQ(kWebNote.size(), 162u);
}

TEST(PromptTexts, BlankQuestionWithNothingElseReadsAsOneWhole) {
    PromptInput in;
    in.conversation = "  Them: hello\nYou: hi  ";
    in.question = " \n ";
    EXPECT_EQ(build_user_message(in), std::string(kNoMaterialCaveat) +
                                          "<transcript>\nThem: hello\nYou: hi\n</transcript>\n\n"
                                          "Suggest what I should say in response to Them's latest point.");
    EXPECT_EQ(build_system_prompt(in), std::vector<std::string>{std::string(kInstructions)});
}

TEST(PromptTexts, QuestionIsTrimmedInsideItsSection) {
    PromptInput in;
    in.notes = "n";
    in.conversation = "Them: price?";
    in.question = "\n  What is the price?  \n";
    EXPECT_EQ(build_user_message(in),
              "<transcript>\nThem: price?\n</transcript>\n\nThem just asked:\n<question>\nWhat is the price?\n"
              "</question>\n\nAnswer only this question. Use the earlier transcript for context only, and don't "
              "repeat answers to earlier questions.");
}

// Which blocks and message parts appear for each combination of inputs.
TEST(PromptTexts, BlocksFollowNotesDocumentsAndWeb) {
    const DocumentContext whole{{{"a.txt", "Alpha"}}, false};
    const DocumentContext excerpts{{{"b.pdf", "Beta one"}, {"b.pdf", "Beta two"}}, true};
    const std::string notes_block = "<notes>\nPrice is $5\n</notes>";
    const std::string docs_block = "<documents>\n<document name=\"a.txt\">\nAlpha\n</document>\n</documents>";
    const std::string excerpt_part =
        "These are the passages of my documents that best match the question; the rest of the documents was not "
        "included.\n<excerpts>\n<document name=\"b.pdf\">\nBeta one\n</document>\n<document name=\"b.pdf\">\n"
        "Beta two\n</document>\n</excerpts>\n\n";
    struct Case {
        const char* name;
        const char* notes;
        const DocumentContext* docs;
        bool web;
        std::vector<std::string> extra_blocks;  // after the instructions
        std::string message_head;               // before "<transcript>"
    };
    const std::string caveat(kNoMaterialCaveat), web(kWebNote);
    const Case cases[] = {
        {"nothing", "", nullptr, false, {}, caveat},
        {"blank notes count as none", "  \n\t", nullptr, false, {}, caveat},
        {"web only", "", nullptr, true, {}, caveat + web},
        {"notes", "  Price is $5 \n", nullptr, false, {notes_block}, ""},
        {"notes and web", "Price is $5", nullptr, true, {notes_block}, web},
        {"whole documents without notes", "", &whole, false, {docs_block}, ""},
        {"notes and whole documents", "Price is $5", &whole, true, {notes_block, docs_block}, web},
        {"excerpts without notes", "", &excerpts, false, {}, excerpt_part},
        {"notes, excerpts and web", "Price is $5", &excerpts, true, {notes_block}, web + excerpt_part},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PromptInput in;
        in.notes = c.notes;
        in.documents = c.docs;
        in.web_search = c.web;
        in.conversation = "Them: x";
        in.question = "";
        std::vector<std::string> expected{std::string(kInstructions)};
        expected.insert(expected.end(), c.extra_blocks.begin(), c.extra_blocks.end());
        EXPECT_EQ(build_system_prompt(in), expected);
        EXPECT_EQ(build_user_message(in),
                  c.message_head + "<transcript>\nThem: x\n</transcript>\n\n"
                                   "Suggest what I should say in response to Them's latest point.");
    }
}

TEST(PromptEscaping, OnlyTheSectionsOwnClosingTagIsEscaped) {
    struct Case {
        const char* text;
        const char* tag;
        const char* expected;
    };
    const Case cases[] = {
        {"a</notes>b</notes>", "notes", "a</ notes>b</ notes>"},
        {"</Notes> </notes > <notes> </note>", "notes", "</Notes> </notes > <notes> </note>"},
        {"</question>", "transcript", "</question>"},
        {"x</transcript", "transcript", "x</transcript"},
        {"<</transcript>>", "transcript", "<</ transcript>>"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_closing_tag(c.text, c.tag), c.expected) << c.text;

    PromptInput in;
    in.notes = "end</notes>";
    in.conversation = "Them: </transcript> and </question>";
    in.question = "why</question>?";
    EXPECT_EQ(build_system_prompt(in)[1], "<notes>\nend</ notes>\n</notes>");
    const std::string msg = build_user_message(in);
    EXPECT_NE(msg.find("<transcript>\nThem: </ transcript> and </question>\n</transcript>"), std::string::npos);
    EXPECT_NE(msg.find("<question>\nwhy</ question>?\n</question>"), std::string::npos);
}

TEST(PromptEscaping, DocumentItemsCannotCloseTheirSectionOrAttribute) {
    const std::vector<PromptDocument> docs{
        {"say \"hi\" <b>\r\n.txt", "  a</document>b</documents>c</excerpts>  \n"},
        {"plain.md", "\nsecond\n"},
    };
    EXPECT_EQ(join_document_blocks(docs, "documents"),
              "<documents>\n<document name=\"say _hi_ _b___.txt\">\na</ document>b</ documents>c</excerpts>\n"
              "</document>\n<document name=\"plain.md\">\nsecond\n</document>\n</documents>");
    EXPECT_EQ(join_document_blocks(docs, "excerpts"),
              "<excerpts>\n<document name=\"say _hi_ _b___.txt\">\na</ document>b</documents>c</ excerpts>\n"
              "</document>\n<document name=\"plain.md\">\nsecond\n</document>\n</excerpts>");
}
