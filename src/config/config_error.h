// The one exception of the program: a configuration text or lookup that is
// not acceptable. It carries nothing; the catcher knows what it was reading.
#ifndef QUORVANEL_CONFIG_ERROR_H
#define QUORVANEL_CONFIG_ERROR_H

class ConfigError {};

#endif
