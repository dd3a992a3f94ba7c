brivo_add_fuzzer(irc LIBS brivo_twitch)
