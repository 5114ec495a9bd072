#pragma once
// The electronic identity card: what the read of its certificate and document-number file
// yields, and the two text steps of that read. The read itself is CSCardmgr::ReadDNIe.
#include <cstddef>

namespace pcsc {

// The holder's data, every field a NUL-terminated text. Zero it before each read.
struct DNIeData {
    char number[20];          // the certificate's serialNumber
    char fullName[100];       // the commonName up to the blank before its first "("
    char firstName[100];      // the full name after ", "
    char surnames[100];       // the full name before the first ","
    char documentNumber[32];  // the file 00 06; may stay empty
};

// Looks for marker (the hex text of a DER attribute type and the tag of its value) in
// hexText, at a byte boundary, and copies the value's bytes after it into out (cap bytes
// with the NUL). The first such place counts. False when there is none, when its length is
// not in short form (0x80 and above), when the text ends before the value does, or when
// the value does not fit out; out is then left as it was.
bool findCertField(const char* hexText, const char* marker, char* out, size_t cap);

// Fills the record's full name, surnames and first name from a certificate's commonName,
// e.g. "GARCIA LOPEZ, ANA (AUTENTICACION)" gives "GARCIA LOPEZ, ANA", "GARCIA LOPEZ" and
// "ANA". Without a comma the surnames and the first name stay empty. False, with the
// record left as it was, when the full name does not fit its field.
bool splitDNIeName(const char* commonName, DNIeData* record);

}  // namespace pcsc
