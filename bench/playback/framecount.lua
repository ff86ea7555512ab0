-- Says when the first frame is on screen, then answers every "tavori-sample" script message with
-- the player's own counts: the number of the frame on screen and the frames it dropped.
mp.register_event("playback-restart", function()
    io.write("playing\n")
    io.flush()
end)

mp.register_script_message("tavori-sample", function()
    local function count(name)
        return mp.get_property_number(name) or 0
    end
    io.write(string.format("frames %d dropped %d\n", count("estimated-frame-number"),
                           count("frame-drop-count") + count("decoder-frame-drop-count")))
    io.flush()
end)
