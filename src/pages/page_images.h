// The bytes of the built-in images and the Flash movie.
#ifndef QUORVANEL_PAGE_IMAGES_H
#define QUORVANEL_PAGE_IMAGES_H

extern const unsigned char page_tinygif[43];
extern const unsigned char page_logo1[4554];
extern const unsigned char page_logo[2768];
extern const unsigned char page_checkeredgif[64];
extern const unsigned char page_tinyswf[327];
extern const unsigned char page_uparrow[96];
extern const unsigned char page_downarrow[97];

#endif
