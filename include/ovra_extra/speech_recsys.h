#ifndef OVRA_EXTRA_SPEECH_RECSYS_H_
#define OVRA_EXTRA_SPEECH_RECSYS_H_
// Public types of: Speech and recommendation operators: Tacotron2 decoder, FSMN, CTC greedy decoder, DLRM interaction.
// Included by ovra_extra.h before the API table is expanded; the rows of
// speech_recsys.def use these types.

#endif  // OVRA_EXTRA_SPEECH_RECSYS_H_
