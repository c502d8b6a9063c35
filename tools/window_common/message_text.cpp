/*
 * Each check hands back a wxString that is empty when there is nothing to object to: stat supplies
 * the bare reason, and the two message functions set it into a sentence. The last function stands
 * apart and only reshapes text for display.
 */
#include "tools/window_common/message_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tools/window_common/file_names.h"
#include "utils/folder_write_problem.h"

wxString pathProblem(const wxString &path, bool folder) {
  if (path.empty()) return "no name is given";
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder.
  if (stat(fileNameBytes(path).c_str(), &st) != 0) return wxString::FromUTF8(std::strerror(errno));
  if (folder && !S_ISDIR(st.st_mode)) return "it is not a folder";
  if (!folder && S_ISDIR(st.st_mode)) return "it is a folder, not a file";
  return wxString();
}

wxString unusablePathMessage(const wxString &what, const wxString &path, bool folder) {
  // Answered here, since the sentence below would quote an empty name.
  if (path.empty()) return "No " + what + " is given.";
  const wxString problem = pathProblem(path, folder);
  return problem.empty() ? problem : "The " + what + " \"" + path + "\" cannot be used: " + problem + ".";
}

wxString unwritableFolderMessage(const wxString &what, const wxString &path) {
  const wxString refusal = unusablePathMessage(what, path, true);
  if (!refusal.empty()) return refusal;
  const std::string problem = KUtils::folderWriteProblem(fileNameBytes(path).c_str());
  return problem.empty()
             ? wxString()
             : "The " + what + " \"" + path + "\" cannot be used: " + wxString::FromUTF8(problem.c_str()) + ".";
}

wxString wrappableText(const wxString &text, size_t run) {
  static const wxUniChar kBreak(0x200B);
  wxString out;
  out.reserve(text.length() + text.length() / 8);
  size_t inRun = 0;
  for (const wxUniChar c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    // The break waits for a further non-blank character: with run 3, "abc" stays whole and "abcde"
    // breaks before the d.
    if (!blank && inRun >= run) {
      out += kBreak;
      inRun = 0;
    }
    out += c;
    inRun = blank ? 0 : inRun + 1;
    // The slash ends its line, and counting restarts after it.
    if (c == '/') {
      out += kBreak;
      inRun = 0;
    }
  }
  return out;
}
