#pragma once
// Real PDFs made on the spot with Qt's PDF writer: scanned answer sheets (one
// grey scan image per page) and typeset text pages.
#include <string>

namespace quillfen::testing {

struct ScanPdfOptions {
  int pages = 3;
  double width_pt = 595.0;   // A4
  double height_pt = 842.0;
  int scan_dpi = 200;        // pixel density of each page's scan image
  int seed = 1;              // different seeds give different documents
};

// One grey "scan" per page: paper noise, ruled lines and pen strokes.
std::string make_scan_pdf(const ScanPdfOptions& options);

// The same kind of document made without Qt's image code (which runs on a
// thread pool that ThreadSanitizer cannot see into): deflated grey images.
std::string make_plain_scan_pdf(const ScanPdfOptions& options);

// Pages of typeset text, transparent where no ink is (needs a GUI application
// object for the fonts; one is made on first use).
std::string make_text_pdf(int pages);

// One page drawn by a PDF content stream (e.g. "1 0 0 rg 10 10 50 50 re f").
std::string make_vector_pdf(const std::string& content, double width_pt, double height_pt);

// A document with an empty page tree.
std::string make_pageless_pdf();

// A page tree that contains itself.
std::string make_self_referencing_pdf();

}  // namespace quillfen::testing
