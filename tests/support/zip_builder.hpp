// Builds small ZIP archives in memory for the conversion tests.
#pragma once

#include <zip.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace testing_zip {

// Method is a libzip compression method; ZIP_CM_STORE keeps Data uncompressed.
struct Member {
  std::string Name;
  std::string Data;
  int Method = ZIP_CM_DEFLATE;
};

// libzip writes the archive into a growing memory source, which is then read back as one string.
inline std::string BuildZip(const std::vector<Member>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close drops the archive's reference to the source. This extra one keeps the buffer alive
  // for reading, until zip_source_free below.
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (const Member& m : members) {
    // The final 0 means libzip does not free the data. It is not copied either, so `members` must
    // stay unchanged until zip_close has read it.
    zip_source_t* s = zip_source_buffer(archive, m.Data.data(), m.Data.size(), 0);
    zip_int64_t index = zip_file_add(archive, m.Name.c_str(), s, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), m.Method, 0);
  }
  // The members are compressed and written only here.
  zip_close(archive);
  std::string bytes;
  zip_source_open(out);
  // The position at the end gives the size; the second seek goes back for the read.
  zip_source_seek(out, 0, SEEK_END);
  bytes.resize(static_cast<size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

// A Word document whose main part holds `body` inside w:body.
inline std::string Docx(const std::string& body) {
  // `body` goes in as it is, so it must already be well-formed XML.
  return BuildZip({{"word/document.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                    "<w:body>" +
                        body + "</w:body></w:document>"}});
}

// A slide or notes part holding one paragraph per text.
inline std::string SlideXML(const std::vector<std::string>& paragraphs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/"
      "main\"><p:cSld><p:spTree><p:sp><p:txBody>";
  // Texts are not escaped: an ampersand has to be passed as &amp;.
  for (const auto& p : paragraphs) xml += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return xml + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

}  // namespace testing_zip
