-- Says when the first frame is on screen, then answers every "tavori-sample" script message with
-- the frames the player put on screen so far and the frames it dropped. A frame counts when it
-- went to the video output and the output did not drop it; the frame number of the stream would
-- also count the frames a player that fell behind never received.
local queued = 0
mp.register_event("tick", function()
    queued = queued + 1
end)

mp.register_event("playback-restart", function()
    io.write("playing\n")
    io.flush()
end)

mp.register_script_message("tavori-sample", function()
    local outputDropped = mp.get_property_number("frame-drop-count") or 0
    local decoderDropped = mp.get_property_number("decoder-frame-drop-count") or 0
    io.write(string.format("frames %d dropped %d\n", queued - outputDropped, outputDropped + decoderDropped))
    io.flush()
end)
