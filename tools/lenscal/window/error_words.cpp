#include "tools/lenscal/window/error_words.h"

#include "utils/debug_output.h"

namespace {

// Message parts are split where the chain joined them; line breaks inside a message stay.
void appendPart(wxString &text, wxString part) {
  part.Trim(true).Trim(false);
  if (part.empty()) return;
  if (!text.empty()) text += ": ";
  text += part;
}

// The image loaders refuse a file of a format they do not know with a bare code: what the
// user learns is that the file is no image the program reads.
const char kNoReadableImage[] = "not an image in a format this program reads";

} // namespace

wxString userErrorText(const KUtils::ErrorChain &error) {
  if (!error.isError()) return wxString();
  const KUtils::CharString whole = error.getText();
  KUtils::debugPrintf("lenscal: %s\n", whole.ptr() ? whole.ptr() : "");
  wxString text;
  for (const KUtils::ErrorRecord *rec = error.first(); rec; rec = rec->next)
    appendPart(text, wxString::FromUTF8(rec->message));
  if (text.empty()) text = kNoReadableImage;
  return text;
}

wxString userErrorText(const wxString &chainText) {
  KUtils::debugPrintf("lenscal: %s\n", chainText.utf8_str().data());
  wxString text;
  wxString rest = chainText;
  for (;;) {
    wxString part = rest.BeforeFirst('|');
    const bool more = part.length() < rest.length();
    rest = more ? rest.AfterFirst('|') : wxString();
    part.Trim(false);
    if (part.StartsWith("[") && part.Find(']') != wxNOT_FOUND) part = part.AfterFirst(']');
    // The batch writes a failure without a message as its code alone.
    long code = 0;
    if (!part.Trim(true).Trim(false).Matches("(error code *)") || !part.Mid(12).BeforeLast(')').ToLong(&code))
      appendPart(text, part);
    if (!more) break;
  }
  if (text.empty()) text = kNoReadableImage;
  return text;
}
