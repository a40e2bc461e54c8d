#pragma once
// Decoding one JPEG picture held in memory straight into separate Y, U and V
// planes (libjpeg raw output, no colour conversion).

// itype: 1 = a picture of half the requested height is one of two fields,
// the first on the even lines; 2 = the first on the odd lines; other = no
// interlacing. ctype: 4 = 4:2:2 output (chroma width/2 x height), otherwise
// 4:2:0 (chroma width/2 x height/2). Nothing is written outside the planes.
// Returns 0 decoded, 1 decoded with warnings (corrupt data, early end),
// -1 not decoded (the planes may be partly written).
int decode_jpeg_raw(const unsigned char *jpeg_data, int len, int itype, int ctype,
                    unsigned int width, unsigned int height, unsigned char *raw0,
                    unsigned char *raw1, unsigned char *raw2);
