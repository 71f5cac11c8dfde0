/*
 * Checks coded errors from construction to lookup, and the tables that supply their sentences.
 * Errors are built with NewOperationError, or with MakeError where a record needs an unusual
 * Message, then read back through Text and Find. The table test compares literal codes and
 * wording, so a changed constant or sentence shows up here.
 */
#include "internal/interfaces/interfaces.h"

#include <gtest/gtest.h>

namespace orvane::interfaces {
namespace {

TEST(OperationError, TextIsSentencesJoinedBySpaces) {
  // The detail holds "<" and "&" to show that the text and the record keep them unescaped.
  orvane::Error err =
      NewOperationError(kErrDirFormat, "set whitelist failed.", {"not absolute paths: a<b, c&d."});
  EXPECT_EQ(err.Text(),
            "set whitelist failed. invalid directory format. not absolute paths: a<b, c&d.");
  const OperationError* op = err.Find<OperationError>();
  ASSERT_NE(op, nullptr);
  // Asserted, not expected, because the lines below dereference it.
  ASSERT_NE(op->Err, nullptr);
  EXPECT_EQ(op->Err->Code, "030002");
  EXPECT_EQ(op->Err->Message,
            (std::vector<std::string>{"set whitelist failed.", "invalid directory format.",
                                      "not absolute paths: a<b, c&d."}));
  EXPECT_EQ(op->Data, nullptr);
}

TEST(OperationError, FoundThroughWrapping) {
  orvane::Error coded = NewOperationError(kErrDirInvalid, "set whitelist failed.", {"x."});
  // Two %w layers, so Find has to go past the outermost error to reach the payload.
  orvane::Error outer = Errorf("failed to set whitelist: %w", Errorf("inner: %w", coded));
  EXPECT_EQ(outer.Text(),
            "failed to set whitelist: inner: set whitelist failed. directory is invalid. x.");
  const OperationError* op = outer.Find<OperationError>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Err->Code, "030001");
  // %v keeps only the text: the coded record is gone.
  EXPECT_EQ(Errorf("failed: %v", coded).Find<OperationError>(), nullptr);
  EXPECT_EQ(orvane::Error::New("plain").Find<OperationError>(), nullptr);
}

// An empty list and an absent one both read as "", while a single sentence gets no separator.
TEST(OperationError, EmptyAndAbsentMessages) {
  OperationError empty;
  empty.Err = std::make_shared<const Error>(Error{"000003", std::vector<std::string>{}});
  EXPECT_EQ(MakeError(empty).Text(), "");
  OperationError absent;
  absent.Err = std::make_shared<const Error>(Error{"000003", std::nullopt});
  EXPECT_EQ(MakeError(absent).Text(), "");
  OperationError one;
  one.Err = std::make_shared<const Error>(Error{"000003", std::vector<std::string>{"only."}});
  EXPECT_EQ(MakeError(one).Text(), "only.");
}

TEST(CodeTables, Contents) {
  InitCodeTables();
  EXPECT_EQ(ResultTable().at(0), "success");
  EXPECT_EQ(ResultTable().at(1), "failed");
  // The size checks catch entries added without a matching line here, which lookups alone would
  // miss.
  EXPECT_EQ(ResultTable().size(), 2u);
  EXPECT_EQ(GeneralErrorTable().size(), 6u);
  EXPECT_EQ(CodeMessage("000000"), "permission denied, are you root?");
  EXPECT_EQ(CodeMessage("000001"), "another instance is running, please wait for it to finish.");
  EXPECT_EQ(CodeMessage("000002"), "failed to lock global, are you root?");
  EXPECT_EQ(CodeMessage("000003"), "operation failed, please try again.");
  EXPECT_EQ(CodeMessage("000004"), "operation not supported.");
  EXPECT_EQ(CodeMessage("000005"), "insufficient available disk space to complete this operation.");
  EXPECT_EQ(DirErrorTable().size(), 2u);
  EXPECT_EQ(CodeMessage("030001"), "directory is invalid.");
  EXPECT_EQ(CodeMessage("030002"), "invalid directory format.");
  // A code in neither table yields an empty string, not a failure.
  EXPECT_EQ(CodeMessage("999999"), "");
}

}  // namespace
}  // namespace orvane::interfaces
