#include "tools/lenscal/window/error_words.h"

#include "utils/debug_output.h"
#include "utils/file_replacement.h"

namespace {

// The bitmap loaders write a file they could not open as "Failed to open file: <errno> (0)", the
// form stored error texts keep; a person reads the system's words for the number instead.
wxString openFailureInWords(const wxString &part) {
  static const wxString kLead = "Failed to open file: ";
  const int at = part.Find(kLead);
  if (at == wxNOT_FOUND) return part;
  const wxString numbers = part.Mid(at + kLead.length());
  long code = 0, second = 0;
  if (!numbers.BeforeFirst(' ').ToLong(&code) || code <= 0 || !numbers.AfterFirst(' ').StartsWith("(") ||
      !numbers.AfterFirst('(').BeforeLast(')').ToLong(&second) || !numbers.EndsWith(")"))
    return part;
  return part.Left(at + kLead.length()) + wxString::FromUTF8(KUtils::fileOpenErrorText(static_cast<int>(code)).c_str());
}

// Message parts are split where the chain joined them; line breaks inside a message stay.
void appendPart(wxString &text, wxString part) {
  part.Trim(true).Trim(false);
  if (part.empty()) return;
  part = openFailureInWords(part);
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

wxString withoutTheRowsFile(const wxString &error, const wxString &file) {
  if (file.empty()) return error;
  wxString text = error;
  text.Replace("\"" + file + "\"", "the file");
  return text;
}

wxString analysedPhotoCaption(const wxString &analysisText) {
  static const wxString kError = " -- ERROR: ";
  // The error's text comes last; a file name holding the same words stays whole before it.
  const size_t at = analysisText.rfind(kError);
  if (at == wxString::npos) return analysisText;
  const size_t reason = at + kError.length();
  return analysisText.substr(0, reason) + userErrorText(analysisText.substr(reason));
}

wxString analysisFailureText(const wxString &photo, const KUtils::ErrorChain &error) {
  return "The photo \"" + photo + "\" could not be analysed: " + userErrorText(error);
}
