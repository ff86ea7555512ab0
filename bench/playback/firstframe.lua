-- Says when the first video frame of the file is on screen, then quits.
mp.register_event("playback-restart", function()
    io.write("first-frame\n")
    io.flush()
    mp.command("quit")
end)
