#pragma once

// The texts of the windows' message boxes: what went wrong with a path the user gave, in words,
// and a text that the toolkit's message box can wrap to the screen's width.

#include <wx/string.h>

// Why `path` is no usable file (folder false) or folder (folder true), in the system's words
// ("No such file or directory", "Permission denied", "it is a folder, not a file"); empty when it
// is one.
wxString pathProblem(const wxString &path, bool folder);

// The message that refuses such a path, naming it and the reason ("The input file \"/r/x.klimg\"
// cannot be used: No such file or directory."; "No input file is given." for none), where `what`
// is "input file", "output folder"...; empty when the path is usable.
wxString unusablePathMessage(const wxString &what, const wxString &path, bool folder);

// The same for a folder the program is to write files into: also refused where it may not add
// files to it ("The output folder \"/out\" cannot be used: Permission denied."). Every file
// written there would fail on it, each with its own message.
wxString unwritableFolderMessage(const wxString &what, const wxString &path);

// The text with a break opportunity (a zero-width space) after every '/' and within every run
// of more than `run` characters without a blank: the toolkit's message box wraps only at blanks,
// so a long file name would make it wider than the screen, its buttons off the edge.
wxString wrappableText(const wxString &text, size_t run = 40);
