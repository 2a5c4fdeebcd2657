// Status sentences left in RegistreA, code page 437 bytes. Constant arrays,
// not strings built at load: the start-up code reads them before any other
// file of the library may have been initialised.
#pragma once


namespace dialup::texts {

inline constexpr char FichierIntrouvable[] = "Fichier Introuvable";
inline constexpr char ScanHeader[] = "Scan header d\x82" "but";
inline constexpr char TimeOut[] = "Time-Out";
inline constexpr char timeOut[] = "time-Out";
inline constexpr char Fatal[] = "Fatal";
inline constexpr char EspaceInsuffisant[] = "Espace disque insuffisant";
inline constexpr char ProblemeDisque[] = "Probl\x8A" "me disque. ";
inline constexpr char ReconstructionFiable[] = "Reconstruction fiable";
inline constexpr char LiaisonDefectueuse[] = "Liaison d\x82" "fectueuse";
inline constexpr char LiaisonDefectueuse2[] = "Liaison d\x82" "fectueuse 2";
inline constexpr char TransfertInterrompu[] = "Tranfert interrompu";
inline constexpr char Recu[] = " re\x87u";
inline constexpr char ParfaitRecu[] = "Fichier parfaitement int\x8Agre";
inline constexpr char RepriseAuBloc[] = "Reprise au bloc ";
inline constexpr char EnvoiHeader[] = "Envoi header";
inline constexpr char FichierRefuse[] = "Fichier refus\x82";
inline constexpr char NumeroIncomprehensible[] = "N\xF8 de bloc incompr\x82hensible: ";
inline constexpr char RepriseApresErreur[] = "Reprise apr\x8As erreur";
inline constexpr char Envoye[] = " envoy\x82";
inline constexpr char RRSIncomprehensible[] = "RRS incompr\x82hensible: ";
inline constexpr char ReconstRapide[] = "Reconst rapide bloc ";
inline constexpr char Reconstruction[] = "Reconstruction ";
inline constexpr char ParfaitEnvoye[] = "Fichier parfaitement int\x8Agre.";
// Version "5": the receiver kept the file under this other name.
inline constexpr char EnregistreSous[] = "Fichier enregistr\x82 sous ";
// A channel buffer that could not be allocated.
inline constexpr char MemoireInsuffisante[] = "M\x82moire insuffisante";

inline constexpr char Banner[] = "DLL VEDEDEVU Version \xE1" "1.0 install\x82" "e";
inline constexpr char Goodbye[] = "DLL VEDEDEVU d\x82sinstall\x82" "e";

}  // namespace dialup::texts
