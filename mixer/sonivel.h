/* Mixer volume library: the wave playback and microphone recording volumes of the system mixer,
 * as percentages. With a sound server (PulseAudio or PipeWire's server of its protocol) they are
 * the volumes of its default sink and default source (100 % = the server's full volume). Without
 * one, the ALSA simple mixer of device "default": the playback control "Master" (else "PCM")
 * stands for the wave-out volume, the capture control "Capture" (else "Mic") for the microphone.
 * PARLA_SOUND_BACKEND=pulse or alsa forces either (read by SNDLLInit); a forced server that does
 * not answer means no mixer.
 *
 * Not thread-safe: call it from one thread (the room window's). */
#ifndef PARLA_MIXER_SONIVEL_H
#define PARLA_MIXER_SONIVEL_H

#if defined(__GNUC__)
#define SONIVEL_API __attribute__((visibility("default")))
#else
#define SONIVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the mixer for the microphone record, then for the wave record (a second call closes the
 * mixers of the first). Returns the wave record's result: 1 done, 0 a mixer call failed, -1 the
 * system has no mixer. */
SONIVEL_API int SNDLLInit(void);
/* Closes both mixers (microphone first); returns the wave mixer's close result, 0 on success and
 * also when it was not open. Afterwards the library is as before SNDLLInit. */
SONIVEL_API int SNDLLDeInit(void);

/* Volumes 0..100; 0 before SNDLLInit, without a control, or when the mixer refuses the read. */
SONIVEL_API int GetWaveVolume(void);
SONIVEL_API int GetMicVolume(void);
/* Write percent * maximum / 100 to every channel (percent not clamped). 1 when the mixer took
 * the value, 0 otherwise (also for a value outside the control's range). */
SONIVEL_API int SetWaveAbsVolume(int percent);
SONIVEL_API int SetMicAbsVolume(int percent);

/* Kept for callers of the full export table: the delta setters do nothing, the getters return 0. */
SONIVEL_API void SetWaveDeltaVolume(int delta);
SONIVEL_API void SetMicDeltaVolume(int delta);
SONIVEL_API void SetMasterDeltaVolume(int delta);
SONIVEL_API void SetMIDIDeltaVolume(int delta);
SONIVEL_API int GetMasterVolume(void);
SONIVEL_API int GetMIDIVolume(void);

#ifdef __cplusplus
}
#endif

#endif
