#pragma once

// Failures as a person reads them. An error chain names the functions it went
// through ("[WorkerCallback::doSingleImage] ..."), which helps a developer and
// tells a user nothing: the window shows the records' messages alone, and the
// whole chain goes to the debug output.

#include <wx/string.h>

#include "utils/error_chain.h"

// The chain's messages, outermost first, joined by ": " (a record without a message is
// left out; a chain of none, as an image loader gives for a format it does not know, says that
// the file is no image the program reads). The whole chain, with its contexts, goes to the
// debug output.
wxString userErrorText(const KUtils::ErrorChain &error);

// The same for a chain already written as text ("[context] message | [context] message",
// as ErrorChain::getText writes it, or " (error code N)" for one without a message): the
// bracketed contexts and bare codes taken out.
wxString userErrorText(const wxString &chainText);

// The error of one row of a list whose first column names the row's file: where the error
// names that same file ("Cannot read \"/photos/a.jpg\": Permission denied"), it says "the file"
// instead, so that the row gives the path once and the reason has room.
wxString withoutTheRowsFile(const wxString &error, const wxString &file);

// The caption of an analysed photo's view. The analysis gives the photo's name, or its name,
// " -- ERROR: " and the error chain as text: the chain's contexts are taken out, as everywhere
// else the window shows a failure.
wxString analysedPhotoCaption(const wxString &analysisText);

// The message of a photo the analysis failed on, naming it and the reason ("The photo
// \"/p/a.jpg\" could not be analysed: Cells are too skewed").
wxString analysisFailureText(const wxString &photo, const KUtils::ErrorChain &error);
